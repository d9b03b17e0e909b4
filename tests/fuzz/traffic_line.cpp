// The traffic meter's line reader, fed the lines an engine's "/traffic" stream could send.
// Counters never go negative, whatever the lines say.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "common/clock.h"
#include "common/http_client.h"
#include "telemetry/traffic_meter.h"

using namespace velmo;

namespace {

struct Meter {
    std::unique_ptr<HttpClient> http = makeHttpClient(Transport::Direct);
    ManualClock clock;
    TrafficMeter meter{*http, clock};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Meter* m = new Meter;  // one meter for the whole run; its counters carry over
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // Several lines per input, as the stream brings them.
    while (!input.empty()) {
        const auto end = input.find('\n');
        (void)m->meter.applyTrafficLine(input.substr(0, end));
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    const TrafficSnapshot s = m->meter.getTrafficSnapshot();
    if (s.up < 0 || s.down < 0 || s.totalUp < 0 || s.totalDown < 0) std::abort();
    (void)toJson(trafficToJson(s));
    return 0;
}
