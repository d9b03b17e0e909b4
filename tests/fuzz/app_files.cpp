// The readers of the files in the app data directory (settings.json, tokens.json,
// sessions.json, domain_tunnel.json), each fed a file with the input as its content. The
// first byte picks the file; the rest is its content.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "account/token_store.h"
#include "settings/settings_store.h"
#include "common/app_dir.h"
#include "common/clock.h"
#include "common/http_client.h"
#include "common/json.h"
#include "platform/platform.h"
#include "telemetry/session_log.h"
#include "telemetry/traffic_meter.h"
#include "tunnel/domain_tunnel.h"
#include "tests/fuzz/fuzz_support.h"

using namespace velmo;
namespace fs = std::filesystem;

namespace {

struct Sandbox {
    Sandbox() { platform = makePosixPlatform(PosixPlatformOptions{root / "registry.json"}); }
    ~Sandbox() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path root = fuzz::scratchDir("files");
    AppDir appDir{root / "app"};
    std::unique_ptr<Platform> platform;
    std::unique_ptr<HttpClient> http = makeHttpClient(Transport::Direct);
    ManualClock clock;
    TrafficMeter traffic{*http, clock};
    SessionLog sessions{appDir, clock, traffic};
};

void put(const fs::path& path, std::string_view content) {
    // A plain write: the readers must take a file as it is, however it got there.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Sandbox* box = &fuzz::fixture<Sandbox>();
    if (size == 0) return 0;
    const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {
            put(box->appDir.file("settings.json"), content);
            (void)settingsFromJson(content);
            SettingsStore store(box->appDir, *box->platform);
            store.load();
            (void)toJson(settingsToJson(store.get()));
            break;
        }
        case 1: {
            put(box->appDir.file("tokens.json"), content);
            TokenStore tokens(box->appDir);
            (void)tokens.loadTokens();
            break;
        }
        case 2: {
            put(box->sessions.path(), content);
            (void)box->sessions.loadSessions();
            (void)box->sessions.monthTotals();
            (void)toJson(box->sessions.statsReport());
            break;
        }
        default: {
            put(box->appDir.file("domain_tunnel.json"), content);
            const auto enabled = tunnel::loadDomainTunnelEnabled(box->appDir);
            (void)toJson(tunnel::domainTunnelGroupsJson(enabled));
            break;
        }
    }
    return 0;
}
