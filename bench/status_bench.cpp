// "/api/status" over keep-alive loopback connections, and the cost of one traffic line.

#include <memory>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "api/api_server.h"
#include "api/status_routes.h"
#include "common/clock.h"
#include "common/http_client.h"
#include "platform/platform.h"
#include "telemetry/session_log.h"
#include "telemetry/traffic_meter.h"
#include "tests/doubles/temp_dir.h"

namespace velmo {
namespace {

// One server for the whole run, serving the status report as the client does.
struct StatusServer {
    // Members are built in this order and destroyed in reverse: later ones hold references to
    // earlier ones, and the server, whose handler reads state, settings, sessions and cache, must
    // go before them.
    testing::TempDir dir;
    AppDir appDir{dir / "app"};
    std::unique_ptr<Platform> platform = makePosixPlatform({dir / "registry.json"});
    SettingsStore settings{appDir, *platform};
    ConnectionState state;
    ManualClock clock;
    std::unique_ptr<HttpClient> http = makeHttpClient(Transport::Direct);
    TrafficMeter traffic{*http, clock};
    SessionLog sessions{appDir, clock, traffic};
    api::StatusReplyCache cache;
    // The token is checked as in the client, so its cost is part of each request.
    api::ApiToken token = api::ApiToken::generate().value();
    api::ApiServer server{{
                              {"/", [](const api::Request&, api::Response& r) { r.status = 404; }, api::Access::Open},
                              {"/api/status",
                               [this](const api::Request& q, api::Response& r) {
                                   api::handleStatus(q, r, state, settings, sessions, cache);
                               }},
                          },
                          api::ServerLimits{}, token};

    StatusServer() {
        settings.load();
        state.setErr(ConnectionStatus::Error, ErrorKind::EngineRefused, "sing-box exited: exit status 1 | log: <path> & more");
        (void)server.bindAnyPort();
        server.start();
    }
    static StatusServer& instance() {
        static StatusServer s;
        return s;
    }
};

// Each benchmark thread runs this with its own client, hence its own connection. Only the loop is
// timed, and keep-alive leaves the cost of connecting to the first request.
void BM_StatusKeepAlive(benchmark::State& st) {
    auto& s = StatusServer::instance();
    httplib::Client client("127.0.0.1", s.server.port());
    client.set_default_headers({{std::string(api::ApiToken::kHeader), s.token.hex()}});
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);  // measure the server, not the client's Nagle wait
    for (auto _ : st) {
        auto res = client.Get("/api/status");
        if (!res || res->status != 200) {
            // SkipWithError only marks the run as failed; the break is what leaves the loop.
            st.SkipWithError("request failed");
            break;
        }
        benchmark::DoNotOptimize(res->body.data());
    }
    // One item is one request, so the report shows requests per second, summed over the threads.
    st.SetItemsProcessed(st.iterations());
}
// Wall time is used because the server works on other threads, which the client thread's CPU time
// would leave out.
BENCHMARK(BM_StatusKeepAlive)->Threads(1)->UseRealTime();
BENCHMARK(BM_StatusKeepAlive)->Threads(16)->UseRealTime();

void BM_TrafficLine(benchmark::State& st) {
    ManualClock clock;
    auto http = makeHttpClient(Transport::Direct);
    TrafficMeter meter(*http, clock);
    const std::string line = R"({"up":1500,"down":3000})";
    // The same meter takes every line, so its state carries over from one iteration to the next.
    for (auto _ : st) benchmark::DoNotOptimize(meter.applyTrafficLine(line));
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_TrafficLine);

}  // namespace
}  // namespace velmo
