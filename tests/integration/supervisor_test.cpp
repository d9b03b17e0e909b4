// The supervisor with the real platform layer and the engine double: every path of the connect
// sequence, the waiter, the watchdog, the take-over and the serialisation of connects. Timings
// that would make a test wait tens of seconds are shortened; the texts stay as the user sees them.

#include "tunnel/supervisor.h"
#include "api/connection_routes.h"

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/files.h"
#include "platform/registry_settings.h"
#include "tests/doubles/engine_double.h"
#include "tests/doubles/temp_dir.h"
#include "tests/doubles/processes.h"

namespace velmo::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::processAlive;


class RecordingHooks : public ConnectionHooks {
public:
    void markConnectStart() override { add("markConnectStart"), userDisconnected = false; }
    void onConnectedSession() override { add("onConnectedSession"); }
    void saveAndClearSession() override { add("saveAndClearSession"); }
    void markUserDisconnect() override { add("markUserDisconnect"), userDisconnected = true; }
    bool isUserDisconnected() override { return userDisconnected; }
    void startTrafficPoller() override { add("startTrafficPoller"); }
    void stopTrafficPoller() override { add("stopTrafficPoller"); }
    void clearTrafficStats() override { add("clearTrafficStats"); }
    void refreshIPAsync() override { add("refreshIPAsync"); }

    int count(const std::string& name) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(calls.begin(), calls.end(), name));
    }
    std::atomic<bool> userDisconnected{false};

private:
    void add(const std::string& name) {
        std::lock_guard lock(mutex);
        calls.push_back(name);
    }
    std::mutex mutex;
    std::vector<std::string> calls;
};


class SupervisorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VELMO_ENGINE_FAULT_FILE", faultFile.c_str(), 1);
        ::setenv("VELMO_ENGINE_STARTS_FILE", startsFile.c_str(), 1);
        config = readFile(fs::path(VELMO_SOURCE_DIR) / "tests/golden/config/hq_with_server.json").value();
    }
    void TearDown() override {
        if (supervisor) supervisor->shutdown();
        tasks.stopAndJoin();
        supervisor.reset();
        for (int pid : startedPids()) {
            if (processAlive(pid)) ADD_FAILURE() << "engine " << pid << " still running";
            ::kill(pid, SIGKILL);
        }
        ::unsetenv("VELMO_ENGINE_FAULT_FILE");
        ::unsetenv("VELMO_ENGINE_STARTS_FILE");
    }

    void make(SupervisorTimings timings = {}, EngineImage image = EngineImage::fromProgram(velmo::testing::kEngineDouble)) {
        supervisor = std::make_unique<Supervisor>(
            *platform, state, appDir, proxy, hooks,
            [this]() -> Result<VpnConfig> {
                if (!configError.empty()) return Error{configError};
                return VpnConfig{config, "sb15-test"};
            },
            std::move(image), tasks, timings);
        supervisor->setReconnectHandler([this] { ++reconnects; });
    }
    // One fault list per engine start, in order.
    void faults(const std::vector<std::string>& lines) {
        std::ofstream out(faultFile, std::ios::trunc);
        for (const auto& l : lines) out << l << "\n";
    }
    std::vector<int> startedPids() {
        std::vector<int> pids;
        std::ifstream in(startsFile);
        for (int pid; in >> pid;) pids.push_back(pid);
        return pids;
    }
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return done();
    }
    std::optional<std::string> proxyServer() {
        return makeRegistryFile(tmp / "registry.json")->readString(kInternetSettingsKey, "ProxyServer").value();
    }
    api::Response post(bool connect) {
        api::Request req;
        req.method = "POST";
        api::Response res;
        if (connect) api::handleConnect(req, res, *supervisor);
        else api::handleDisconnect(req, res, *supervisor);
        return res;
    }
    std::string logPath() const { return appDir.engineLog().string(); }

    testing::TempDir tmp;
    fs::path faultFile = tmp / "faults.txt";
    fs::path startsFile = tmp / "starts.txt";
    AppDir appDir{tmp / "velmo-vpn"};
    std::unique_ptr<Platform> platform = makePosixPlatform(PosixPlatformOptions{tmp / "registry.json"});
    ConnectionState state;
    SystemProxy proxy{*platform};
    RecordingHooks hooks;
    TaskGroup tasks;
    std::string config;
    std::string configError;
    std::atomic<int> reconnects{0};
    std::unique_ptr<Supervisor> supervisor;
};

TEST_F(SupervisorTest, ConnectCarriesTrafficAndDisconnectCleansUp) {
    make();
    supervisor->startVPN();
    ASSERT_EQ(state.report().status, status::kConnected) << state.report().error;
    EXPECT_EQ(proxyServer(), "http=127.0.0.1:2080;https=127.0.0.1:2080;socks=127.0.0.1:2080");
    ASSERT_TRUE(state.engine());
    EXPECT_EQ(hooks.count("onConnectedSession"), 1);
    EXPECT_EQ(hooks.count("startTrafficPoller"), 1);
    EXPECT_EQ(readFile(appDir.file("config.json")).value(), config);
    EXPECT_EQ(readFile(appDir.file("config.version")).value(), "sb15-test");
    EXPECT_TRUE(fs::exists(supervisor->enginePath()));

    // Plain HTTP through the engine's inbound reaches a local server.
    httplib::Server target;
    target.Get("/hello", [](const httplib::Request&, httplib::Response& r) { r.set_content("hi", "text/plain"); });
    int port = target.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { target.listen_after_bind(); });
    httplib::Client viaEngine("127.0.0.1", port);
    viaEngine.set_proxy("127.0.0.1", 2080);
    auto reply = viaEngine.Get("/hello");
    target.stop();
    serving.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "hi");

    const int pid = state.engine()->pid;
    hooks.markUserDisconnect();
    supervisor->stopVPN();
    EXPECT_EQ(state.report().status, status::kDisconnected);
    EXPECT_EQ(proxyServer(), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return !processAlive(pid); }));
    ASSERT_TRUE(tasks.waitIdle(10s));
    EXPECT_EQ(state.report().status, status::kDisconnected);
    EXPECT_EQ(reconnects, 0);
}

TEST_F(SupervisorTest, FailuresBeforeTheEngineRunsCarryTheirStepText) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        EngineImage image;
        std::string expectedPrefix;
    };
    const std::vector<Case> cases = {
        {"config", [this] { configError = "auth: no tokens"; }, EngineImage::fromProgram(velmo::testing::kEngineDouble), "конфиг: auth: no tokens"},
        {"no engine", [] {}, EngineImage::none(), "write sing-box: this build carries no engine"},
        {"no engine on PATH", [] {}, EngineImage::onPath("sing-box", (tmp / "no-bin").string()),
         "write sing-box: sing-box not found: install sing-box or set VELMO_ENGINE to the engine program"},
        {"stale", [this] { config = R"({"route":{}})"; }, EngineImage::fromProgram(velmo::testing::kEngineDouble),
         "устаревший конфиг — перезапустите приложение"},
        {"not a program", [] {}, EngineImage::fromBytes("this is not a program"), "start failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configError.clear();
        SetUp();
        ASSERT_TRUE(appDir.ensure());
        ASSERT_TRUE(writeFileAtomic(appDir.file("config.json"), "old"));
        c.arrange();
        make({}, c.image);
        supervisor->startVPN();
        auto report = state.report();
        EXPECT_EQ(report.status, status::kError);
        EXPECT_EQ(report.error.rfind(c.expectedPrefix, 0), 0u) << report.error;
        EXPECT_FALSE(state.engine());
        if (c.name == "stale") {
            EXPECT_FALSE(fs::exists(appDir.file("config.json")));
        }
    }
    EXPECT_TRUE(startedPids().empty());
}

TEST_F(SupervisorTest, EngineThatRefusesToRunReportsItsExitStatusAndLogPath) {
    faults({"exit=3"});
    make();
    supervisor->startVPN();
    EXPECT_EQ(state.report().status, status::kError);
    EXPECT_EQ(state.report().error, "sing-box exited: exit status 3 | log: " + logPath());
    EXPECT_NE(readFile(appDir.engineLog()).value().find("scripted exit 3"), std::string::npos);
}

TEST_F(SupervisorTest, EngineThatDiesRightAfterOpeningItsPortNeverGetsTheProxy) {
    faults({"exit-after-open-ms=1000 code=4"});
    make();
    supervisor->startVPN();
    auto report = state.report();
    EXPECT_EQ(report.status, status::kError);
    const std::string head = "sing-box завершился после старта: exit status 4\n";
    ASSERT_EQ(report.error.rfind(head, 0), 0u) << report.error;
    auto log = readFile(appDir.engineLog()).value();
    EXPECT_EQ(report.error.substr(head.size()), log.size() > 500 ? log.substr(log.size() - 500) : log);
    EXPECT_EQ(proxyServer(), std::nullopt);
    EXPECT_EQ(hooks.count("onConnectedSession"), 0);
}

TEST_F(SupervisorTest, PortThatNeverOpensEndsInTheDeadlineTextAndTheEngineIsKilled) {
    faults({"no-port"});
    SupervisorTimings t;
    t.readinessDeadline = 1500ms;
    make(t);
    supervisor->startVPN();
    auto report = state.report();
    EXPECT_EQ(report.status, status::kError);
    EXPECT_EQ(report.error.rfind("порт 2080 не открылся за 25с.\n", 0), 0u) << report.error;
    ASSERT_EQ(startedPids().size(), 1u);
    EXPECT_TRUE(waitFor([&] { return !processAlive(startedPids()[0]); }));
}

TEST_F(SupervisorTest, CrashWhileConnectedIsReportedAndHandedToTheReconnectPolicy) {
    faults({"die-after-ms=4000 code=9"});
    make();
    supervisor->startVPN();
    ASSERT_EQ(state.report().status, status::kConnected) << state.report().error;
    ASSERT_TRUE(waitFor([&] { return reconnects == 1; }));
    EXPECT_EQ(state.report().status, status::kError);
    EXPECT_EQ(state.report().error, "sing-box остановился неожиданно: exit status 9\nЛог: " + logPath());
    EXPECT_EQ(proxyServer(), std::nullopt);
    EXPECT_FALSE(state.engine());
    EXPECT_EQ(hooks.count("saveAndClearSession"), 1);
    EXPECT_EQ(hooks.count("stopTrafficPoller"), 1);
}

// The kill switch decides what an unexpected end does to the proxy: off, it is cleared as
// before; on, it stays at the dead inbound (the internet fails closed) until the user
// disconnects, or a later connect becomes ready. A connect that fails meanwhile keeps it.
TEST_F(SupervisorTest, KillSwitchHoldsTheProxyAfterACrashUntilDisconnectOrAReadyConnect) {
    const std::string engineProxy = "http=127.0.0.1:2080;https=127.0.0.1:2080;socks=127.0.0.1:2080";
    auto enabled = [this] { return makeRegistryFile(tmp / "registry.json")->readDword(kInternetSettingsKey, "ProxyEnable").value(); };
    struct Case {
        std::string name;
        bool killSwitch;
        std::vector<std::string> laterEngines;  // fault lines of the engines started after the crash
        std::function<void()> after;             // what follows the crash
        bool heldAfter;                           // the proxy still points at the inbound afterwards
        std::string statusAfter;
    };
    const std::vector<Case> cases = {
        {"kill switch off", false, {}, [] {}, false, status::kError},
        {"kill switch on", true, {}, [] {}, true, status::kError},
        {"on, then disconnect", true, {}, [this] { post(false); }, false, status::kDisconnected},
        {"on, then quit", true, {}, [this] { supervisor->stopVPN(); }, false, status::kDisconnected},
        {"on, then a failed connect", true, {"exit=3"}, [this] { supervisor->startVPN(); }, true, status::kError},
        {"on, then a connect", true, {""}, [this] { supervisor->startVPN(); }, true, status::kConnected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines{"die-after-ms=3000 code=9"};
        lines.insert(lines.end(), c.laterEngines.begin(), c.laterEngines.end());
        faults(lines);
        state.setErr(status::kDisconnected, "");
        reconnects = 0;
        make();
        supervisor->setKillSwitch([&c] { return c.killSwitch; });
        InboundHold hold;  // the client's own hold of 127.0.0.1:2080 while blocked
        supervisor->setInboundHold(&hold);
        supervisor->startVPN();
        ASSERT_EQ(state.report().status, status::kConnected) << state.report().error;
        ASSERT_TRUE(waitFor([&] { return reconnects == 1; }));
        EXPECT_EQ(hold.held(), c.killSwitch) << "blocked, nobody else may take the dead inbound";
        EXPECT_EQ(state.report().error, "sing-box остановился неожиданно: exit status 9\nЛог: " + logPath());
        EXPECT_EQ(state.report().blocked, c.killSwitch);
        EXPECT_EQ(enabled(), c.killSwitch ? std::optional<std::uint32_t>(1) : std::optional<std::uint32_t>(0));
        EXPECT_EQ(proxyServer(), c.killSwitch ? std::optional(engineProxy) : std::nullopt);

        c.after();
        // a running engine keeps its exit watcher and waiter busy
        if (c.statusAfter != status::kConnected) {
            ASSERT_TRUE(tasks.waitIdle(10s));
        }
        EXPECT_EQ(state.report().status, c.statusAfter) << state.report().error;
        EXPECT_EQ(enabled(), c.heldAfter ? std::optional<std::uint32_t>(1) : std::optional<std::uint32_t>(0));
        EXPECT_EQ(proxyServer(), c.heldAfter ? std::optional(engineProxy) : std::nullopt);
        // Blocked while the proxy points at the inbound with no engine there; a ready connect
        // points it at a live engine.
        EXPECT_EQ(state.report().blocked, c.heldAfter && c.statusAfter != status::kConnected);
        EXPECT_EQ(hold.held(), state.report().blocked) << "held exactly while blocked";
        if (c.statusAfter == status::kConnected) {
            EXPECT_EQ(startedPids().size(), 2u);
            ASSERT_TRUE(state.engine());
            EXPECT_EQ(state.engine()->pid, startedPids()[1]);
        }

        supervisor->shutdown();
        ASSERT_TRUE(tasks.waitIdle(10s));
        for (int pid : startedPids()) EXPECT_TRUE(waitFor([&] { return !processAlive(pid); }));
        std::ofstream(startsFile, std::ios::trunc);
        proxy.clearProxy();
        state.setBlocked(false);
    }
}

TEST_F(SupervisorTest, EngineKilledFromOutsideAfterAUserDisconnectReadsDisconnected) {
    make();
    supervisor->startVPN();
    ASSERT_EQ(state.report().status, status::kConnected);
    hooks.userDisconnected = true;
    ::kill(state.engine()->pid, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return !state.engine(); }));
    ASSERT_TRUE(tasks.waitIdle(10s));
    EXPECT_EQ(state.report().status, status::kDisconnected);
    EXPECT_EQ(reconnects, 0);
}

TEST_F(SupervisorTest, AnotherProgramOnThePortIsNamedAndNoEngineStarts) {
    // Another program holds 127.0.0.1:2080: the engine could not bind, and the readiness probe
    // would take that program for the engine. The connect ends at once and says who it is.
    int squatter = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(2080);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(squatter, 16), 0);
    make();
    supervisor->startVPN();
    ::close(squatter);
    auto report = state.report();
    EXPECT_EQ(report.status, status::kError);
    const std::string self = readFile("/proc/self/comm").value();
    EXPECT_EQ(report.error, "порт 127.0.0.1:2080 занят другой программой: " + self.substr(0, self.size() - 1) +
                                " (pid " + std::to_string(::getpid()) + "). Закройте её и подключитесь снова.");
    EXPECT_EQ(proxyServer(), std::nullopt);
    EXPECT_TRUE(startedPids().empty());
}

TEST_F(SupervisorTest, ConnectRouteAnswers409WhileConnectedOrConnectingAnd405ForOtherMethods) {
    faults({"start-delay-ms=800"});
    make();
    EXPECT_EQ(post(true).status, 202);
    EXPECT_EQ(post(true).status, 409);  // connecting (or claimed) for less than 35 s
    ASSERT_TRUE(waitFor([&] { return state.getState() == status::kConnected; }));
    EXPECT_EQ(post(true).status, 409);
    api::Request get;
    get.method = "GET";
    api::Response res;
    api::handleConnect(get, res, *supervisor);
    EXPECT_EQ(res.status, 405);
    EXPECT_EQ(res.body, "\n");
    res = {};
    api::handleDisconnect(get, res, *supervisor);
    EXPECT_EQ(res.status, 405);
    EXPECT_EQ(post(false).status, 202);
    ASSERT_TRUE(tasks.waitIdle(10s));
    EXPECT_EQ(state.getState(), status::kDisconnected);
    EXPECT_EQ(startedPids().size(), 1u);
}

TEST_F(SupervisorTest, SimultaneousConnectsStartOneEngine) {
    make();
    std::atomic<int> accepted{0};
    std::vector<std::thread> requests;
    for (int i = 0; i < 4; ++i) requests.emplace_back([&] { accepted += post(true).status == 202; });
    std::thread timer([&] { supervisor->startVPN(); });  // a reconnect timer firing at the same moment
    for (auto& r : requests) r.join();
    timer.join();
    ASSERT_TRUE(waitFor([&] { return state.getState() == status::kConnected; }));
    ASSERT_TRUE(waitFor([&] { return !supervisor->connectRunning(); }));
    EXPECT_LE(accepted, 1);
    EXPECT_EQ(startedPids().size(), 1u);
}

TEST_F(SupervisorTest, TakeOverAfterTheLimitReplacesAHangingConnect) {
    faults({"no-port", ""});
    SupervisorTimings t;
    t.takeOverAfter = 2s;
    make(t);
    const auto first = std::chrono::steady_clock::now();
    EXPECT_EQ(post(true).status, 202);
    EXPECT_EQ(post(true).status, 409);  // asked again at once: the connect is young
    ASSERT_TRUE(waitFor([&] { return startedPids().size() == 1; }));
    // However long the engine took to start on a busy machine, the connect is old by now.
    std::this_thread::sleep_until(first + 2s + 200ms);
    EXPECT_EQ(post(true).status, 202);
    ASSERT_TRUE(waitFor([&] { return state.getState() == status::kConnected; }));
    auto pids = startedPids();
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_TRUE(waitFor([&] { return !processAlive(pids[0]); }));
    EXPECT_EQ(state.engine()->pid, pids[1]);
    ASSERT_TRUE(waitFor([&] { return !supervisor->connectRunning(); }));
    EXPECT_EQ(state.getState(), status::kConnected);
}

TEST_F(SupervisorTest, WatchdogReportsAConnectThatHangs) {
    faults({"no-port"});
    SupervisorTimings t;
    t.watchdogTick = 100ms;
    t.watchdogLimit = 300ms;
    make(t);
    supervisor->startWatchdog();
    EXPECT_EQ(post(true).status, 202);
    ASSERT_TRUE(waitFor([&] { return state.getState() == status::kError; }));
    EXPECT_EQ(state.report().error.rfind("таймаут 40с — sing-box не запустился.\n", 0), 0u) << state.report().error;
    supervisor->stopVPN();  // ends the hanging connect and its engine
}

TEST_F(SupervisorTest, TailLogGivesTheLastFiveHundredBytesOrNoLog) {
    EXPECT_EQ(Supervisor::tailLog(tmp / "missing.log"), "(no log)");
    std::string big(600, 'a');
    big += "END";
    ASSERT_TRUE(writeFileAtomic(tmp / "big.log", big));
    EXPECT_EQ(Supervisor::tailLog(tmp / "big.log"), big.substr(big.size() - 500));
    ASSERT_TRUE(writeFileAtomic(tmp / "small.log", "short"));
    EXPECT_EQ(Supervisor::tailLog(tmp / "small.log"), "short");
}

}  // namespace
}  // namespace velmo::tunnel
