// The supervisor with the real platform layer and the engine double: every path of the connect
// sequence, the waiter, the watchdog, the take-over and the serialisation of connects. Timings
// that would make a test wait tens of seconds are shortened or run on a clock moved by hand; the
// texts stay as the user sees them.

#include "tests/doubles/supervisor_rig.h"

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

namespace velmo::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::processAlive;

using SupervisorTest = testing::SupervisorRig;

TEST_F(SupervisorTest, ConnectCarriesTrafficAndDisconnectCleansUp) {
    makeOnManualClock();
    startDriven();
    ASSERT_EQ(state.report().status, ConnectionStatus::Connected) << state.report().error;
    // All three schemes point at the same local port, so the engine's single inbound has to serve
    // HTTP and SOCKS clients alike.
    EXPECT_EQ(proxyServer(), "http=127.0.0.1:2080;https=127.0.0.1:2080;socks=127.0.0.1:2080");
    ASSERT_TRUE(state.engine());
    EXPECT_EQ(events.count("connected"), 1);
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
    // The server is stopped and its thread joined before the reply is asserted. A failed ASSERT
    // returns at once, and leaving a joinable thread behind would terminate the test program.
    target.stop();
    serving.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "hi");

    // The pid is copied now because the engine's record is cleared when the engine ends, and the
    // check below still has to name the process.
    const int pid = state.engine()->pid;
    events.userStop();
    supervisor->stopVPN();
    EXPECT_EQ(state.report().status, ConnectionStatus::Disconnected);
    EXPECT_EQ(proxyServer(), std::nullopt);
    ASSERT_TRUE(eventually([&] { return !processAlive(pid); }));
    // Tasks that watched the engine may see its death only after stopVPN has returned. The status
    // is read again once they are done, to show that they neither turn it into an error nor ask
    // for a reconnect.
    ASSERT_TRUE(tasks.waitIdle(10s));
    EXPECT_EQ(state.report().status, ConnectionStatus::Disconnected);
    EXPECT_EQ(reconnects, 0);
}

TEST_F(SupervisorTest, FailuresBeforeTheEngineRunsCarryTheirStepTextAndKind) {
    struct Case {
        std::string name;
        // Runs after the common reset and before the supervisor is made, so it can set the config
        // provider's answer or put obstacles in the app directory.
        std::function<void()> arrange;
        EngineImage image;
        // Only the beginning of the text is compared, because what follows in several cases is a
        // path or a system error message.
        std::string expectedPrefix;
        ErrorKind kind;
    };
    const EngineImage engine = EngineImage::fromProgram(velmo::testing::kEngineDouble);
    const std::vector<Case> cases = {
        {"config", [this] { configError = "auth: no tokens"; }, engine, "конфиг: auth: no tokens", ErrorKind::ServiceNoConfig},
        {"service unreachable",
         [this] {
             configError = "auth: Could not establish connection";
             configKind = ErrorKind::ServiceUnreachable;
         },
         engine, "конфиг: auth: Could not establish connection", ErrorKind::ServiceUnreachable},
        {"service error",
         [this] {
             configError = "/api/v1/config 502";
             configKind = ErrorKind::ServiceError;
         },
         engine, "конфиг: /api/v1/config 502", ErrorKind::ServiceError},
        {"parameters refused",
         [this] {
             configError = "flow \"x\" не поддерживается";
             configKind = ErrorKind::ParamsRefused;
         },
         engine, "конфиг: flow", ErrorKind::ParamsRefused},
        {"no engine", [] {}, EngineImage::none(), "write sing-box: this build carries no engine", ErrorKind::EngineMissing},
        {"no engine on PATH", [] {}, EngineImage::onPath("sing-box", (tmp / "no-bin").string()),
         "write sing-box: sing-box not found: install sing-box or set VELMO_ENGINE to the engine program",
         ErrorKind::EngineMissing},
        {"no engine program", [] {}, EngineImage::fromProgram(tmp / "no-such-engine"), "write sing-box: sing-box not found: ",
         ErrorKind::EngineMissing},
        {"engine file not writable",
         [this] { fs::create_directories(appDir.file("sing-box.exe") / "in-the-way"); }, EngineImage::fromBytes("program"),
         "write sing-box: ", ErrorKind::WriteFailed},
        {"stale", [this] { config = R"({"route":{}})"; }, engine, "устаревший конфиг — перезапустите приложение",
         ErrorKind::ConfigStale},
        {"config not writable", [this] {
             // The existing file has to go first, since a directory cannot be created over it. A
             // directory with something in it cannot be replaced by a file, so the write fails,
             // and it does so even for root, whom permission bits would not stop.
             fs::remove(appDir.file("config.json"));
             fs::create_directories(appDir.file("config.json") / "in-the-way");
         }, engine,
         "write config: ", ErrorKind::WriteFailed},
        {"not a program", [] {}, EngineImage::fromBytes("this is not a program"), "start failed: ",
         ErrorKind::EngineStartFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // These two are members that earlier cases changed. Without the reset, the text and kind
        // of one failure would carry over into the next case.
        configError.clear();
        configKind = ErrorKind::ServiceNoConfig;
        // gtest runs SetUp once for a test, so the loop calls it by hand to begin each case from
        // the rig's initial state.
        SetUp();
        ASSERT_TRUE(appDir.ensure());
        // remove_all rather than remove, because the cases with an obstacle leave a non-empty
        // directory at one of these names.
        for (const char* name : {"sing-box.exe", "config.json"}) fs::remove_all(appDir.file(name));
        // An old config is put in place so that the stale case has something to delete. There the
        // refused config must not leave the file behind for a later start.
        ASSERT_TRUE(writeFileAtomic(appDir.file("config.json"), "old"));
        c.arrange();
        make({}, c.image);
        supervisor->startVPN();
        auto report = state.report();
        EXPECT_EQ(report.status, ConnectionStatus::Error);
        // rfind with position 0 succeeds only for a match at the very beginning, so this is a
        // prefix test. The report's own text is printed when it fails.
        EXPECT_EQ(report.error.rfind(c.expectedPrefix, 0), 0u) << report.error;
        EXPECT_EQ(report.kind, c.kind) << report.error;
        EXPECT_FALSE(state.engine());
        if (c.name == "stale") {
            EXPECT_FALSE(fs::exists(appDir.file("config.json")));
        }
    }
    // Checked once for the whole table: in none of the cases did an engine double get as far as
    // recording its start.
    EXPECT_TRUE(startedPids().empty());
}

// An app data directory that cannot be made ends the connect before the service is asked.
TEST_F(SupervisorTest, AnAppDirectoryThatCannotBeMadeIsAWriteFailure) {
    // A regular file stands where the parent directory should be, so the app directory below it
    // cannot be created.
    ASSERT_TRUE(writeFileAtomic(tmp / "file", "in the way"));
    AppDir blocked{tmp / "file" / "velmo-vpn"};
    auto clock = makeSystemClock();
    // The config provider fails with a text of its own. If it were called before the directory is
    // checked, the report would not begin with the directory error expected below.
    Supervisor s(*platform, state, blocked, proxy, events, [](ErrorKind&) -> Result<VpnConfig> { return Error{"asked"}; },
                 EngineImage::fromProgram(velmo::testing::kEngineDouble), tasks, *clock);
    s.startVPN();
    const auto report = state.report();
    EXPECT_EQ(report.status, ConnectionStatus::Error);
    EXPECT_EQ(report.error.rfind("cannot create app dir: ", 0), 0u) << report.error;
    EXPECT_EQ(report.kind, ErrorKind::WriteFailed);
    EXPECT_TRUE(startedPids().empty());
}

TEST_F(SupervisorTest, EngineThatRefusesToRunReportsItsExitStatusAndLogPath) {
    faults({"exit=3"});
    make();
    supervisor->startVPN();
    EXPECT_EQ(state.report().status, ConnectionStatus::Error);
    // The engine's own exit status ends up in the message together with the path of its log, and
    // the log must hold what the engine printed before it quit.
    EXPECT_EQ(state.report().error, "sing-box exited: exit status 3 | log: " + logPath());
    EXPECT_EQ(state.report().kind, ErrorKind::EngineRefused);
    EXPECT_NE(readFile(appDir.engineLog()).value().find("scripted exit 3"), std::string::npos);
}

TEST_F(SupervisorTest, EngineThatDiesRightAfterOpeningItsPortNeverGetsTheProxy) {
    // The port opens, so a probe of the port alone would call the engine ready, but the process
    // exits with code 4 a second later. The supervisor has to notice this before it sets the
    // system proxy.
    faults({"exit-after-open-ms=1000 code=4"});
    make();
    supervisor->startVPN();
    auto report = state.report();
    EXPECT_EQ(report.status, ConnectionStatus::Error);
    EXPECT_EQ(report.kind, ErrorKind::EngineRefused);
    const std::string head = "sing-box завершился после старта: exit status 4\n";
    ASSERT_EQ(report.error.rfind(head, 0), 0u) << report.error;
    auto log = readFile(appDir.engineLog()).value();
    // The rest of the message is the end of the engine's log, at most 500 bytes: a log of 620
    // bytes would be quoted from byte 120, a shorter one whole.
    EXPECT_EQ(report.error.substr(head.size()), log.size() > 500 ? log.substr(log.size() - 500) : log);
    EXPECT_EQ(proxyServer(), std::nullopt);
    EXPECT_EQ(events.count("connected"), 0);
}

TEST_F(SupervisorTest, PortThatNeverOpensEndsInTheDeadlineTextAndTheEngineIsKilled) {
    faults({"no-port"});
    SupervisorTimings t;
    t.readinessDeadline = 1500ms;
    make(t);
    supervisor->startVPN();
    auto report = state.report();
    EXPECT_EQ(report.status, ConnectionStatus::Error);
    // The text says 25 seconds even though the deadline was shortened to 1.5 s above: it is fixed
    // wording, not computed from the timing.
    EXPECT_EQ(report.error.rfind("порт 2080 не открылся за 25с.\n", 0), 0u) << report.error;
    EXPECT_EQ(report.kind, ErrorKind::EngineTimeout);
    // Asserted before the first pid is used below. It also shows that the connect did not try a
    // second engine after the deadline.
    ASSERT_EQ(startedPids().size(), 1u);
    EXPECT_TRUE(eventually([&] { return !processAlive(startedPids()[0]); }));
}

TEST_F(SupervisorTest, CrashWhileConnectedIsReportedAndHandedToTheReconnectPolicy) {
    faults({"die-on-usr1 code=9"});
    makeOnManualClock();
    startDriven();
    ASSERT_EQ(state.report().status, ConnectionStatus::Connected) << state.report().error;
    ::kill(state.engine()->pid, SIGUSR1);
    // The hand-over to the reconnect policy is what the test waits for. By then the error, the
    // cleared proxy and the dropped engine record must already be in place, as the checks below
    // read them without waiting.
    ASSERT_TRUE(eventually([&] { return reconnects == 1; }));
    EXPECT_EQ(state.report().status, ConnectionStatus::Error);
    EXPECT_EQ(state.report().error, "sing-box остановился неожиданно: exit status 9\nЛог: " + logPath());
    EXPECT_EQ(state.report().kind, ErrorKind::EngineStopped);
    EXPECT_EQ(proxyServer(), std::nullopt);
    EXPECT_FALSE(state.engine());
    EXPECT_EQ(events.count("ended: by itself"), 1);
    EXPECT_EQ(events.ends(), 1);
}

// The kill switch decides what an unexpected end does to the proxy: off, it is cleared as
// before; on, it stays at the dead inbound (the internet fails closed) until the user
// disconnects, or a later connect becomes ready. A connect that fails meanwhile keeps it.
// On the manual clock: the engine crashes when told to, and no settle time is waited for.
TEST_F(SupervisorTest, KillSwitchHoldsTheProxyAfterACrashUntilDisconnectOrAReadyConnect) {
    const std::string engineProxy = "http=127.0.0.1:2080;https=127.0.0.1:2080;socks=127.0.0.1:2080";
    // The registry file is opened anew on each call, so the value read is what was stored and not
    // something cached by the supervisor's own view.
    auto enabled = [this] { return makeRegistryFile(tmp / "registry.json")->readDword(kInternetSettingsKey, "ProxyEnable").value(); };
    struct Case {
        std::string name;
        bool killSwitch;
        std::vector<std::string> laterEngines;  // fault lines of the engines started after the crash
        std::function<void()> after;             // what follows the crash
        bool heldAfter;                           // the proxy still points at the inbound afterwards
        ConnectionStatus statusAfter;
    };
    // Each row crashes a connected engine and then does one more thing. Of the four follow-ups
    // with the kill switch on, disconnecting and quitting release the proxy, while a failed and a
    // successful connect both leave it pointing at the inbound.
    const std::vector<Case> cases = {
        {"kill switch off", false, {}, [] {}, false, ConnectionStatus::Error},
        {"kill switch on", true, {}, [] {}, true, ConnectionStatus::Error},
        {"on, then disconnect", true, {}, [this] { post(false); }, false, ConnectionStatus::Disconnected},
        {"on, then quit", true, {}, [this] { supervisor->stopVPN(); }, false, ConnectionStatus::Disconnected},
        {"on, then a failed connect", true, {"exit=3"}, [this] { startDriven(); }, true, ConnectionStatus::Error},
        {"on, then a connect", true, {""}, [this] { startDriven(); }, true, ConnectionStatus::Connected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fault lines are used one for each engine start, in order. The first engine exits
        // with 9 on SIGUSR1, and the lines added after it are for the engines that follow; an
        // empty line means no fault.
        std::vector<std::string> lines{"die-on-usr1 code=9"};
        lines.insert(lines.end(), c.laterEngines.begin(), c.laterEngines.end());
        faults(lines);
        // The rounds share one state object and one counter, so both are put back. A count left at
        // 1 would satisfy the wait for the crash before it happened.
        state.setErr(ConnectionStatus::Disconnected, ErrorKind::None, "");
        reconnects = 0;
        makeOnManualClock();
        supervisor->setKillSwitch([&c] { return c.killSwitch; });
        InboundHold hold;  // the client's own hold of 127.0.0.1:2080 while blocked
        supervisor->setInboundHold(&hold);
        startDriven();
        ASSERT_EQ(state.report().status, ConnectionStatus::Connected) << state.report().error;
        ::kill(state.engine()->pid, SIGUSR1);
        ASSERT_TRUE(eventually([&] { return reconnects == 1; }));
        EXPECT_EQ(state.report().kind, ErrorKind::EngineStopped);
        EXPECT_EQ(hold.held(), c.killSwitch) << "blocked, nobody else may take the dead inbound";
        EXPECT_EQ(state.report().error, "sing-box остановился неожиданно: exit status 9\nЛог: " + logPath());
        EXPECT_EQ(state.report().blocked, c.killSwitch);
        // With the kill switch off the value must be present and 0, not missing: clearing the
        // proxy turns it off in the registry and also removes the server string checked next.
        EXPECT_EQ(enabled(), c.killSwitch ? std::optional<std::uint32_t>(1) : std::optional<std::uint32_t>(0));
        EXPECT_EQ(proxyServer(), c.killSwitch ? std::optional(engineProxy) : std::nullopt);

        c.after();
        // a running engine keeps its exit watcher and waiter busy
        if (c.statusAfter != ConnectionStatus::Connected) {
            ASSERT_TRUE(tasks.waitIdle(10s));
        }
        EXPECT_EQ(state.report().status, c.statusAfter) << state.report().error;
        EXPECT_EQ(enabled(), c.heldAfter ? std::optional<std::uint32_t>(1) : std::optional<std::uint32_t>(0));
        EXPECT_EQ(proxyServer(), c.heldAfter ? std::optional(engineProxy) : std::nullopt);
        // Blocked while the proxy points at the inbound with no engine there; a ready connect
        // points it at a live engine.
        EXPECT_EQ(state.report().blocked, c.heldAfter && c.statusAfter != ConnectionStatus::Connected);
        EXPECT_EQ(hold.held(), state.report().blocked) << "held exactly while blocked";
        if (c.statusAfter == ConnectionStatus::Connected) {
            // Two starts are expected, the engine that crashed and its replacement, and the
            // recorded engine must be the second. A proxy left over from the first would look the
            // same in the registry.
            EXPECT_EQ(startedPids().size(), 2u);
            ASSERT_TRUE(state.engine());
            EXPECT_EQ(state.engine()->pid, startedPids()[1]);
        }

        supervisor->shutdown();
        ASSERT_TRUE(tasks.waitIdle(10s));
        // No engine may outlive its round. A survivor would keep port 2080, and the next round's
        // connect would find it busy.
        for (int pid : startedPids()) EXPECT_TRUE(eventually([&] { return !processAlive(pid); }));
        // The started pids are counted for each round, so the record is emptied. Without this the
        // expected count of two would be wrong in a later round.
        std::ofstream(startsFile, std::ios::trunc);
        // A round that ends with the proxy held leaves it set and the state blocked, so both are
        // cleared here to let the next round begin unblocked.
        proxy.clearProxy();
        state.setBlocked(false);
    }
}

TEST_F(SupervisorTest, EngineKilledFromOutsideAfterAUserDisconnectReadsDisconnected) {
    makeOnManualClock();
    startDriven();
    ASSERT_EQ(state.report().status, ConnectionStatus::Connected);
    // Only the mark that the user asked to stop is set; stopVPN is not called. The signal then
    // ends the engine from outside, so it is the tasks watching it that must read the mark and
    // choose Disconnected over an error.
    events.stopped = true;
    ::kill(state.engine()->pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !state.engine(); }));
    ASSERT_TRUE(tasks.waitIdle(10s));
    EXPECT_EQ(state.report().status, ConnectionStatus::Disconnected);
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
    // The socket has to listen and not just be bound, so that a connection to the port would
    // succeed as it would with a real engine.
    ASSERT_EQ(::listen(squatter, 16), 0);
    make();
    supervisor->startVPN();
    ::close(squatter);
    auto report = state.report();
    EXPECT_EQ(report.status, ConnectionStatus::Error);
    // The test process itself holds the port, so its own name and pid are expected in the message.
    // The kernel ends comm with a newline, which is cut off before the comparison.
    const std::string self = readFile("/proc/self/comm").value();
    EXPECT_EQ(report.error, "порт 127.0.0.1:2080 занят другой программой: " + self.substr(0, self.size() - 1) +
                                " (pid " + std::to_string(::getpid()) + "). Закройте её и подключитесь снова.");
    EXPECT_EQ(report.kind, ErrorKind::PortBusy);
    EXPECT_EQ(proxyServer(), std::nullopt);
    EXPECT_TRUE(startedPids().empty());
}

TEST_F(SupervisorTest, ConnectRouteAnswers409WhileConnectedOrConnectingAnd405ForOtherMethods) {
    // The slow start keeps the connect in progress long enough for the second request to arrive
    // while it is still running.
    faults({"start-delay-ms=800"});
    makeOnManualClock();
    EXPECT_EQ(post(true).status, 202);
    EXPECT_EQ(post(true).status, 409);  // connecting (or claimed) for less than 35 s
    drive([&] { return state.getState() == ConnectionStatus::Connected; }, 0);
    EXPECT_EQ(post(true).status, 409);
    api::Request get;
    get.method = "GET";
    api::Response res;
    api::handleConnect(get, res, *supervisor);
    EXPECT_EQ(res.status, 405);
    EXPECT_EQ(res.body, "\n");
    // The response is emptied so that the 405 checked next comes from the disconnect handler and
    // is not left over from the connect handler.
    res = {};
    api::handleDisconnect(get, res, *supervisor);
    EXPECT_EQ(res.status, 405);
    EXPECT_EQ(post(false).status, 202);
    ASSERT_TRUE(tasks.waitIdle(10s));
    EXPECT_EQ(state.getState(), ConnectionStatus::Disconnected);
    // The refused requests must not have started anything: three connect requests were posted and
    // one engine ran.
    EXPECT_EQ(startedPids().size(), 1u);
}

TEST_F(SupervisorTest, SimultaneousConnectsStartOneEngine) {
    makeOnManualClock();
    std::atomic<int> accepted{0};
    std::vector<std::thread> requests;
    for (int i = 0; i < 4; ++i) requests.emplace_back([&] { accepted += post(true).status == 202; });
    std::thread timer([&] { supervisor->startVPN(); });  // a reconnect timer firing at the same moment
    for (auto& r : requests) r.join();
    // This thread has to move the clock while the connect is under way. Joining the timer thread
    // first could wait forever, because its startVPN may be the call that is waiting on that
    // clock.
    drive([&] { return state.getState() == ConnectionStatus::Connected && !supervisor->connectRunning(); }, 0);
    timer.join();
    ASSERT_TRUE(eventually([&] { return state.getState() == ConnectionStatus::Connected; }));
    ASSERT_TRUE(eventually([&] { return !supervisor->connectRunning(); }));
    // At most one, not exactly one: if the timer's startVPN gets in first, all four requests are
    // refused and the count is 0.
    EXPECT_LE(accepted, 1);
    EXPECT_EQ(startedPids().size(), 1u);
}

// On the manual clock, with the production limit of 35 s; the hanging connect's own deadline is
// put out of reach, so only the take-over can end it.
TEST_F(SupervisorTest, TakeOverAfterTheLimitReplacesAHangingConnect) {
    // The first engine runs without opening its port, so its connect hangs. The second has no
    // fault and can become ready.
    faults({"no-port", ""});
    SupervisorTimings t;
    t.readinessDeadline = 1h;
    makeOnManualClock(t);
    EXPECT_EQ(post(true).status, 202);
    EXPECT_EQ(post(true).status, 409);  // asked again at once: the connect is young
    // The clock is moved only after the first engine has started, so that the take-over finds a
    // hanging engine to replace.
    ASSERT_TRUE(eventually([&] { return startedPids().size() == 1; }));
    manual.advance(35s);
    EXPECT_EQ(post(true).status, 409);  // exactly at the limit: still young
    // The limit is exclusive: at 35.000 s the request was still refused, and one millisecond more
    // makes the connect old enough to be replaced.
    manual.advance(1ms);
    EXPECT_EQ(post(true).status, 202);
    drive([&] { return state.getState() == ConnectionStatus::Connected; }, 1);
    auto pids = startedPids();
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_TRUE(eventually([&] { return !processAlive(pids[0]); }));
    EXPECT_EQ(state.engine()->pid, pids[1]);
    // The replaced connect also has to wind up. The status is read again after that, to show that
    // its late end does not overwrite the new connection with an error.
    ASSERT_TRUE(eventually([&] { return !supervisor->connectRunning(); }));
    EXPECT_EQ(state.getState(), ConnectionStatus::Connected);
}

// On the manual clock, with the production tick (5 s) and limit (40 s).
TEST_F(SupervisorTest, WatchdogReportsAConnectThatHangs) {
    faults({"no-port"});
    SupervisorTimings t;
    t.readinessDeadline = 1h;
    makeOnManualClock(t);
    supervisor->startWatchdog();
    EXPECT_EQ(post(true).status, 202);
    ASSERT_TRUE(eventually([&] { return startedPids().size() == 1; }));
    ASSERT_TRUE(manual.awaitWaiters(2));  // the watchdog's tick and the readiness poll
    // The count is taken before the clock moves. It has to grow by two before the next advance, or
    // the clock could jump while the watchdog is between two waits and its next tick would come
    // later than expected.
    const long long begun = manual.waitsBegun();
    manual.advance(40s);
    // Both wait again: the watchdog found the connect exactly at the limit, not past it.
    ASSERT_TRUE(eventually([&] { return manual.waitsBegun() >= begun + 2; }));
    EXPECT_EQ(state.getState(), ConnectionStatus::Connecting);
    // The next tick finds the connect 45 s old, past the limit of 40 s, so this is the first one
    // that may report it.
    manual.advance(5s);
    ASSERT_TRUE(eventually([&] { return state.getState() == ConnectionStatus::Error; }));
    EXPECT_EQ(state.report().error.rfind("таймаут 40с — sing-box не запустился.\n", 0), 0u) << state.report().error;
    EXPECT_EQ(state.report().kind, ErrorKind::EngineTimeout);
    supervisor->stopVPN();  // ends the hanging connect and its engine
}

TEST_F(SupervisorTest, TailLogGivesTheLastFiveHundredBytesOrNoLog) {
    EXPECT_EQ(Supervisor::tailLog(tmp / "missing.log"), "(no log)");
    // The text is 600 + 3 = 603 bytes long, so the tail starts at byte 103: 497 letters and the
    // END mark. Taking the first 500 bytes instead would miss the mark.
    std::string big(600, 'a');
    big += "END";
    ASSERT_TRUE(writeFileAtomic(tmp / "big.log", big));
    EXPECT_EQ(Supervisor::tailLog(tmp / "big.log"), big.substr(big.size() - 500));
    ASSERT_TRUE(writeFileAtomic(tmp / "small.log", "short"));
    EXPECT_EQ(Supervisor::tailLog(tmp / "small.log"), "short");
}

}  // namespace
}  // namespace velmo::tunnel
