#include "telemetry/traffic_meter.h"

#include <cstdint>
#include <utility>

#include "common/saturating.h"
#include "common/task_group.h"
#include "common/url.h"
#include "platform/net.h"

namespace velmo {

JsonRecord trafficToJson(const TrafficSnapshot& s) {
    JsonRecord j;
    j["downlinkBps"] = s.down;
    j["downlinkTotal"] = s.totalDown;
    j["uplinkBps"] = s.up;
    j["uplinkTotal"] = s.totalUp;
    return j;
}

TrafficMeter::TrafficMeter(HttpClient& direct, Clock& clock, TrafficMeterOptions options)
    : http_(direct), clock_(clock), options_(std::move(options)) {}

TrafficMeter::~TrafficMeter() {
    stopTrafficPoller();
    joinStoppedMeters();
}

void TrafficMeter::startTrafficPoller() {
    std::lock_guard lock(metersMutex_);
    retireCurrentLocked();
    reapRetiredLocked();
    // The old meter's stop is raised before this zeroing, and a meter counts a line only
    // while its stop is not raised (checked under the counters lock), so nothing it still
    // reads can reach the fresh counters.
    {
        std::unique_lock counters(countersMutex_);
        counters_ = {};
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    current_ = Meter{std::jthread([this, done](std::stop_token stop) {
                         meterLoop(stop);
                         done->store(true);
                     }),
                     done};
}

void TrafficMeter::stopTrafficPoller() {
    std::lock_guard lock(metersMutex_);
    retireCurrentLocked();
}

void TrafficMeter::clearTrafficStats() {
    std::unique_lock lock(countersMutex_);
    counters_ = {};
}

TrafficSnapshot TrafficMeter::getTrafficSnapshot() const {
    std::shared_lock lock(countersMutex_);
    return counters_;
}

bool TrafficMeter::applyTrafficLine(std::string_view line) { return applyLine(line, nullptr); }

int TrafficMeter::runningMeters() const {
    std::lock_guard lock(metersMutex_);
    int n = 0;
    if (current_ && !current_->done->load()) ++n;
    for (const auto& m : retired_)
        if (!m.done->load()) ++n;
    return n;
}

std::uint64_t TrafficMeter::streamAttempts() const { return attempts_.load(); }

void TrafficMeter::joinStoppedMeters() {
    std::vector<Meter> retired;
    {
        std::lock_guard lock(metersMutex_);
        retired.swap(retired_);
    }
    retired.clear();  // joins each; their stop was raised when they were retired
}

void TrafficMeter::retireCurrentLocked() {
    if (!current_) return;
    current_->thread.request_stop();
    retired_.push_back(std::move(*current_));
    current_.reset();
}

void TrafficMeter::reapRetiredLocked() {
    std::erase_if(retired_, [](const Meter& m) { return m.done->load(); });
}

void TrafficMeter::meterLoop(std::stop_token stop) {
    // Give the engine's API time to come up.
    if (!clock_.waitFor(options_.firstWait, stop)) return;
    while (!stop.stop_requested()) {
        const bool connected = streamOnce(stop);
        if (!clock_.waitFor(connected ? options_.reopenWait : options_.retryWait, stop)) return;
    }
}

bool TrafficMeter::streamOnce(std::stop_token stop) {
    attempts_.fetch_add(1);
    HttpRequest request;
    request.url = options_.url;  // no time limit: the reply never ends
    if (options_.key)
        if (auto header = options_.key->header()) request.headers.push_back(std::move(*header));
    request.maxReplyBytes = options_.maxLineBytes;  // one line never grows past the cap in memory
    bool sawLine = false;
    // The engine writes one line a second. A stream that sends far more is read no faster than
    // a few lines a second: its lines wait in the connection (and slow the sender down) rather
    // than keep a core busy here.
    using Steady = std::chrono::steady_clock;
    auto windowStart = Steady::now();
    int linesInWindow = 0;
    auto result = http_.streamLines(
        request,
        [&](std::string_view line) {
            sawLine = true;
            if (stop.stop_requested()) return false;
            if (line.size() > options_.maxLineBytes) return false;  // a read failure: reopen
            applyLine(line, &stop);
            if (++linesInWindow >= options_.maxLinesPerSecond) {
                const auto next = windowStart + std::chrono::seconds(1);
                const auto now = Steady::now();
                if (now < next && !TaskGroup::sleepFor(stop, std::chrono::ceil<std::chrono::milliseconds>(next - now)))
                    return false;
                windowStart = Steady::now();
                linesInWindow = 0;
            }
            return true;
        },
        stop);
    // A transfer that delivered lines had a connection even if it ended in an error. One that
    // failed before its first line may still have had one (the stream broke at once): the
    // controller taking connections tells it from an engine API that is not up.
    return result.isOk() || sawLine || controllerListening();
}

bool TrafficMeter::controllerListening() const {
    auto parts = parseUrl(options_.url);
    if (!parts) return false;
    int port = 80;
    if (!parts->port.empty()) {
        port = 0;
        for (char c : parts->port) {
            if (c < '0' || c > '9' || port > 65535) return false;
            port = port * 10 + (c - '0');
        }
    }
    return tcpConnect(parts->host, port, std::chrono::milliseconds(200)).isOk();
}

bool TrafficMeter::applyLine(std::string_view line, const std::stop_token* stop) {
    if (line.empty() || line.size() > options_.maxLineBytes) return false;
    auto parsed = readJson(line);
    if (!parsed || !parsed->is_object()) return false;
    JsonFields fields(*parsed);
    const JsonMap* up = fields.find("up");
    const JsonMap* down = fields.find("down");
    if (!up || !down || up->is_null() || down->is_null()) return false;
    std::int64_t u = 0;
    std::int64_t d = 0;
    if (!fields.read("up", u).read("down", d).status()) return false;
    if (u < 0 || d < 0) return false;  // bytes moved are never negative: not a line of the engine
    std::unique_lock lock(countersMutex_);
    // Checked under the lock: once a meter's stop is raised, none of its lines is counted.
    if (stop && stop->stop_requested()) return false;
    counters_.up = u;
    counters_.down = d;
    counters_.totalUp = saturatingAdd(counters_.totalUp, u);
    counters_.totalDown = saturatingAdd(counters_.totalDown, d);
    return true;
}

}  // namespace velmo
