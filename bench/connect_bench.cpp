// The client's own cost of a connect: the whole connect sequence (engine file written from the
// engine double, configuration written, engine started, readiness probed, proxy set, engine
// registered) with the 2 s settle and the 300 ms probe interval taken out, compared with the
// engine double's own start (spawn until its port accepts). The difference is the client's
// overhead. Run it in a private network namespace: it uses 127.0.0.1:2080 and 9091.

#include <benchmark/benchmark.h>

#include "common/files.h"
#include "platform/net.h"
#include "tests/doubles/temp_dir.h"
#include "tunnel/supervisor.h"

namespace velmo::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kDouble = fs::path(VELMO_DOUBLES_DIR) / "velmo-engine-double";

class NoListener : public ConnectionEvents {
public:
    void connecting() override {}
    void connected() override {}
    void ended(EndReason) override {}
    void disconnected() override {}
    void userStop() override {}
    bool userStopped() override { return true; }
};

void waitPortClosed() {
    while (tcpConnect("127.0.0.1", 2080, 50ms)) std::this_thread::sleep_for(1ms);
}

void BM_ConnectSequence(benchmark::State& st) {
    testing::TempDir tmp;
    AppDir appDir(tmp / "velmo-vpn");
    auto platform = makePosixPlatform(PosixPlatformOptions{tmp / "registry.json"});
    ConnectionState state;
    SystemProxy proxy(*platform);
    NoListener hooks;
    auto clock = makeSystemClock();
    TaskGroup tasks;
    const std::string config =
        readFile(fs::path(VELMO_SOURCE_DIR) / "tests/golden/config/hq_with_server.json").value();
    SupervisorTimings timings;
    timings.settle = 0ms;
    timings.pollInterval = 1ms;
    Supervisor supervisor(*platform, state, appDir, proxy, hooks,
                          [&](ErrorKind&) -> Result<VpnConfig> { return VpnConfig{config, "sb14-bench"}; },
                          EngineImage::fromProgram(kDouble), tasks, *clock, timings);
    for (auto _ : st) {
        supervisor.startVPN();
        st.PauseTiming();
        if (state.getState() != ConnectionStatus::Connected) st.SkipWithError(state.report().error.c_str());
        supervisor.stopVPN();
        tasks.waitIdle(10s);
        waitPortClosed();
        st.ResumeTiming();
    }
    supervisor.shutdown();
    tasks.stopAndJoin();
}
BENCHMARK(BM_ConnectSequence)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_EngineDoubleStart(benchmark::State& st) {
    testing::TempDir tmp;
    auto platform = makePosixPlatform(PosixPlatformOptions{tmp / "registry.json"});
    const fs::path config = fs::path(VELMO_SOURCE_DIR) / "tests/golden/config/hq_with_server.json";
    for (auto _ : st) {
        SpawnOptions o;
        o.program = kDouble;
        o.args = {"run", "-c", config.string()};
        auto child = platform->spawnProcess(o);
        if (!child) {
            st.SkipWithError(child.error().c_str());
            break;
        }
        while (!tcpConnect("127.0.0.1", 2080, 200ms)) std::this_thread::sleep_for(1ms);
        st.PauseTiming();
        platform->killProcessTree(*child);
        platform->waitProcess(*child);
        waitPortClosed();
        st.ResumeTiming();
    }
}
BENCHMARK(BM_EngineDoubleStart)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
}  // namespace velmo::tunnel
