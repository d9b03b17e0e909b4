// Connect and disconnect through the real binary, with the stand-in service and the engine
// double: traffic through 127.0.0.1:2080, the system proxy values, the engine's faults with
// their exact texts, reconnects, the kill switch, and the clean-up after a client killed from
// outside.

#include <signal.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "platform/platform.h"
#include "platform/registry_settings.h"
#include "tests/doubles/engine_double.h"
#include "tests/doubles/client_sandbox.h"
#include "tests/doubles/processes.h"
#include "tests/doubles/eventually.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr int kConnectServicePort = 18182;


class Connect : public ::testing::Test {
protected:
    // Prepares the surroundings but starts no client: the environment, the registry file and the
    // fault script may still be changed by the test, and one test kills the service first.
    void SetUp() override {
        service = startStandInService(sb, kConnectServicePort);
        ASSERT_GT(service, 0);
        // Points the address lookups at the loopback, so a test run does not depend on an outside
        // service.
        for (const char* ip : {"VELMO_IP_SERVICE1", "VELMO_IP_SERVICE2", "VELMO_IP_SERVICE3"})
            sb.env()[ip] = "http://127.0.0.1:1";
        sb.env()["VELMO_ENGINE"] = velmo::testing::kEngineDouble.string();
        sb.env()["VELMO_ENGINE_FAULT_FILE"] = (sb.root() / "faults.txt").string();
        sb.env()["VELMO_ENGINE_STARTS_FILE"] = (sb.root() / "starts.txt").string();
    }
    // Also runs after a failed assertion, when a client or an engine may still be up. The client
    // is asked to shut down and waited for first, since stopping the engine is its job; only then
    // is an engine that still runs counted as a failure.
    void TearDown() override {
        if (client > 0 && sb.running(client)) {
            http.Post("/api/shutdown", "", "text/plain");
            sb.waitExit(client, 20s);
        }
        // The check comes before the kill, which would otherwise hide a leftover engine. The kill
        // keeps such an engine from holding port 2080 into the next test.
        for (int pid : starts()) {
            EXPECT_FALSE(processAlive(pid)) << "engine " << pid << " left running";
            ::kill(pid, SIGKILL);
        }
    }

    // The `nth` start of a client in this sandbox.
    void startClient() {
        client = sb.startClient();
        ASSERT_TRUE(sb.waitForServing());
        // Every run of the client makes a new token, so `http` has to take it up after each start,
        // and only once the client serves. With the token of an earlier run the requests would be
        // refused with 403.
        useRunToken(http, sb);
    }
    // Replaces the whole script. Each line is for one engine start, in order: {"die-after-s=4",
    // ""} makes the first engine die after 4 seconds and leaves the second without a fault.
    void faults(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        std::ofstream(sb.root() / "faults.txt", std::ios::trunc) << text;
    }
    // Pids of the engines in the order they were started, so starts()[1] is the second one. Before
    // the first start there is no file to read and the list is empty, which is how a test shows
    // that no engine ran.
    std::vector<int> starts() {
        std::vector<int> pids;
        std::ifstream in(sb.root() / "starts.txt");
        for (int pid; in >> pid;) pids.push_back(pid);
        return pids;
    }
    // No reply, a code other than 200 and unreadable JSON all give an empty object, so callers can
    // read fields with a default and a poll simply goes on.
    JsonMap status() {
        auto r = http.Get("/api/status");
        if (!r || r->status != 200) return JsonMap::object();
        auto j = readJson(r->body);
        return j ? *j : JsonMap::object();
    }
    // Polls "/api/status" until `pred` holds; the last reply.
    JsonMap waitStatus(const std::function<bool(const JsonMap&)>& pred, std::chrono::seconds limit = 30s) {
        JsonMap s;
        // Looks every 50 ms, so a state that passes faster than that can be missed; wait only for
        // states that last.
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            s = status();
            if (pred(s)) return s;
            std::this_thread::sleep_for(50ms);
        }
        // Not fatal: the test goes on with the last reply, and the checks after the call report
        // their own mismatches too.
        ADD_FAILURE() << "status never matched; last: " << toJson(s);
        return s;
    }
    // The word is captured by value because the returned function outlives the string it was made
    // from.
    static std::function<bool(const JsonMap&)> is(const std::string& word) {
        return [word](const JsonMap& s) { return s.value("status", "") == word; };
    }
    // Gives -1 when no reply came, which no expected status code can equal.
    int post(const std::string& path) {
        auto r = http.Post(path, "", "text/plain");
        return r ? r->status : -1;
    }
    // Makes a new store object over the sandbox's file for each call, so a check does not lean on
    // an object made before the client last wrote there.
    std::unique_ptr<UserRegistry> registry() { return makeRegistryFile(sb.registryFile()); }
    // The result has two layers, a read that may fail and a value that may be absent; both come
    // out as nullopt here.
    std::optional<std::string> proxyServer() {
        auto v = registry()->readString(kInternetSettingsKey, "ProxyServer");
        return v ? *v : std::nullopt;
    }
    std::optional<std::uint32_t> proxyEnable() {
        auto v = registry()->readDword(kInternetSettingsKey, "ProxyEnable");
        return v ? *v : std::nullopt;
    }
    std::string logPath() { return (sb.appDir() / "vpn.log").string(); }

    // Must stay above `http`: members are initialised in the order of declaration, and `http` is
    // made from the sandbox.
    ClientSandbox sb;
    httplib::Client http = apiClient(sb);
    int service = 0;
    int client = 0;
};

// A system proxy that cannot be set would leave traffic going around the tunnel while the
// status said "connected": the connect ends in an error naming the cause, and the engine stops.
TEST_F(Connect, AProxyThatCannotBeSetEndsTheConnectInAnErrorAndStopsTheEngine) {
    // Opening a path that leads through a regular file fails with ENOTDIR, whose text is the "Not
    // a directory" expected below. Unlike a missing permission, this stops root as well.
    std::ofstream(sb.root() / "blocked") << "";  // the store's folder is a file
    sb.env()["VELMO_REGISTRY_FILE"] = (sb.root() / "blocked" / "registry.json").string();
    startClient();
    EXPECT_EQ(post("/api/connect"), 202);
    // Accepts any state past the connecting one instead of waiting for "error", so a wrong
    // "connected" ends the wait and fails the next check rather than being polled over.
    const JsonMap s = waitStatus([](const JsonMap& s) { return s.value("status", "") != "connecting" &&
                                                               s.value("status", "") != "disconnected"; });
    EXPECT_EQ(s.value("status", ""), "error");
    EXPECT_THAT(s.value("err", ""), StartsWith("system proxy not set: "));
    EXPECT_THAT(s.value("err", ""), HasSubstr("Not a directory"));  // the cause
    EXPECT_EQ(s.value("errorKind", ""), "proxy-unset");
    ASSERT_EQ(starts().size(), 1u);
    EXPECT_TRUE(testing::eventually([&] { return !processAlive(starts()[0]); })) << "the engine still runs";
    // And it never said "connected" meanwhile.
    EXPECT_EQ(status().value("status", ""), "error");
}

TEST_F(Connect, ConnectCarriesCountedTrafficAndDisconnectCleansUp) {
    startClient();
    EXPECT_EQ(post("/api/connect"), 202);
    waitStatus(is("connected"));
    EXPECT_EQ(proxyEnable(), 1u);
    EXPECT_EQ(proxyServer(), "http=127.0.0.1:2080;https=127.0.0.1:2080;socks=127.0.0.1:2080");
    ASSERT_EQ(starts().size(), 1u);
    // Taken after "connected" was seen, so the session is at least as old as this clock says, and
    // the 6 s waited for below put it over the 5 s limit.
    const auto connectedAt = std::chrono::steady_clock::now();

    // A local web server reached through the engine's inbound, once the meter listens.
    httplib::Server target;
    const std::string payload(200000, 'x');
    target.Get("/data", [&](const httplib::Request&, httplib::Response& r) { r.set_content(payload, "text/plain"); });
    // The port is bound before the thread starts, so its number is known and a connection made
    // early waits in the queue instead of being refused.
    int port = target.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { target.listen_after_bind(); });
    // Waits up to 15 s (300 times 50 ms) for the log line, because bytes that pass before the
    // subscriber is there may not be counted.
    for (int i = 0; i < 300 && slurp(logPath()).find("traffic subscriber connected") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    httplib::Client viaEngine("127.0.0.1", port);
    viaEngine.set_proxy("127.0.0.1", 2080);
    auto got = viaEngine.Get("/data");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body.size(), payload.size());
    long long down = 0;
    // The counter may trail the download, so it gets up to 10 s to reach the 200000 bytes of the
    // body. The check is for at least that many, as more than the body may be counted.
    for (int i = 0; i < 100 && down < 200000; ++i) {
        auto t = http.Get("/api/traffic");
        if (t) down = readJson(t->body)->value("downlinkTotal", 0LL);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(down, 200000);
    // listen_after_bind() returns only once the server is stopped, so joining first would wait for
    // ever.
    target.stop();
    serving.join();

    // Sessions shorter than 5 s are not kept.
    std::this_thread::sleep_until(connectedAt + 6s);
    EXPECT_EQ(post("/api/disconnect"), 202);
    waitStatus(is("disconnected"));
    EXPECT_EQ(proxyEnable(), 0u);
    EXPECT_EQ(proxyServer(), std::nullopt);
    for (int i = 0; i < 100 && processAlive(starts()[0]); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(processAlive(starts()[0]));
    auto sessions = readJson(slurp(sb.appDir() / "sessions.json"));
    ASSERT_TRUE(sessions);
    EXPECT_EQ(sessions->size(), 1u);
    std::this_thread::sleep_for(2500ms);  // no reconnect follows a user disconnect
    EXPECT_EQ(status().value("status", ""), "disconnected");
    EXPECT_EQ(starts().size(), 1u);
}

TEST_F(Connect, EngineFaultsEndInTheirExactTexts) {
    startClient();
    // The first connect meets an engine that exits with 3, the second one that exits a second
    // after opening its port; the two end in different texts.
    faults({"exit=3", "exit-after-open-ms=1000"});
    EXPECT_EQ(post("/api/connect"), 202);
    auto s = waitStatus(is("error"));
    EXPECT_EQ(s.value("err", ""), "sing-box exited: exit status 3 | log: " + logPath());
    EXPECT_EQ(s.value("errorKind", ""), "engine-refused");

    EXPECT_EQ(post("/api/connect"), 202);
    // The error of the first connect may still be showing, so "error" alone could match too early.
    // The word looked for occurs only in the text of an exit after the start.
    s = waitStatus([](const JsonMap& j) { return j.value("status", "") == "error" && j.value("err", "").find("после") != std::string::npos; });
    EXPECT_THAT(s.value("err", ""), StartsWith("sing-box завершился после старта: exit status 1\n"));
    EXPECT_THAT(s.value("err", ""), HasSubstr("scripted exit after the port opened"));
    EXPECT_EQ(s.value("errorKind", ""), "engine-refused");
    EXPECT_EQ(proxyServer(), std::nullopt);
    EXPECT_EQ(starts().size(), 2u);
}

TEST_F(Connect, RequestsWhileConnectingOrConnectedGet409AndSimultaneousOnesStartOneEngine) {
    startClient();
    // Holds the client in "connecting" for a second, so that the three requests and the fourth
    // after them all fall into that state.
    faults({"start-delay-ms=1000"});
    std::atomic<int> accepted{0}, refused{0};
    std::vector<std::thread> requests;
    for (int i = 0; i < 3; ++i)
        requests.emplace_back([&] {
            // One client per thread, since a shared httplib client sends its requests one after
            // another and they would not meet.
            httplib::Client c = apiClient(sb);
            auto r = c.Post("/api/connect", "", "text/plain");
            // Only the two expected codes are counted, so a lost request or another code leaves
            // the sums short of 1 and 2.
            if (r && r->status == 202) ++accepted;
            if (r && r->status == 409) ++refused;
        });
    for (auto& r : requests) r.join();
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(post("/api/connect"), 409);  // connecting
    waitStatus(is("connected"));
    EXPECT_EQ(post("/api/connect"), 409);  // connected
    EXPECT_EQ(starts().size(), 1u);
    auto get = http.Get("/api/connect");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
    EXPECT_EQ(get->body, "\n");
}

TEST_F(Connect, CrashWhileConnectedReconnectsUnlessTheKillSwitchIsOn) {
    startClient();
    faults({"die-after-s=4", ""});
    EXPECT_EQ(post("/api/connect"), 202);
    // Has to be seen first: the first connect passes through "connecting" too, and the next wait
    // could take that for the reconnect.
    waitStatus(is("connected"));
    auto s = waitStatus(is("connecting"));
    // The default of -1 tells a missing field from a real count; the count is 1 during the first
    // retry and back to 0 once connected.
    EXPECT_EQ(s.value("reconnectAttempt", -1), 1);
    EXPECT_EQ(s.value("err", ""), "sing-box остановился неожиданно: exit status 1\nЛог: " + logPath());
    EXPECT_EQ(s.value("errorKind", ""), "engine-stopped");  // the reconnect wait keeps the error
    EXPECT_EQ(proxyServer(), std::nullopt);
    s = waitStatus(is("connected"));
    EXPECT_EQ(s.value("reconnectAttempt", -1), 0);
    EXPECT_FALSE(s.contains("errorKind")) << s.dump();
    EXPECT_EQ(starts().size(), 2u);

    // With the kill switch on, the next crash stays an error.
    auto set = http.Post("/api/settings", R"({"killSwitch":true})", "application/json");
    ASSERT_TRUE(set);
    ASSERT_EQ(set->status, 200);
    ::kill(starts()[1], SIGKILL);
    s = waitStatus(is("error"));
    // A process ended by a signal is reported as 128 plus the signal's number: SIGKILL is 9, hence
    // 137.
    EXPECT_THAT(s.value("err", ""), StartsWith("sing-box остановился неожиданно: exit status 137\nЛог: "));
    EXPECT_EQ(s.value("errorKind", ""), "engine-stopped");
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(status().value("status", ""), "error");
    EXPECT_EQ(starts().size(), 2u);
}

TEST_F(Connect, ServiceDownWithoutACacheShowsTheConfigError) {
    ::kill(service, SIGKILL);
    // Waits until the service is really gone; otherwise the client could still fetch a
    // configuration from it.
    sb.waitExit(service, 10s);
    startClient();
    EXPECT_EQ(post("/api/connect"), 202);
    auto s = waitStatus(is("error"));
    EXPECT_THAT(s.value("err", ""), StartsWith("конфиг: "));
    EXPECT_EQ(s.value("errorKind", ""), "service-unreachable");  // nobody listens at its address any more
    EXPECT_TRUE(starts().empty());
}

TEST_F(Connect, ServiceDownWithACacheStillConnects) {
    startClient();
    EXPECT_EQ(post("/api/connect"), 202);
    waitStatus(is("connected"));
    EXPECT_EQ(post("/api/disconnect"), 202);
    // Needed before the second connect, which would get 409 while the client is still connected.
    waitStatus(is("disconnected"));
    ::kill(service, SIGKILL);
    sb.waitExit(service, 10s);
    EXPECT_EQ(post("/api/connect"), 202);
    waitStatus(is("connected"));
}

TEST_F(Connect, ClientKilledWhileConnectedIsCleanedUpAtTheNextStart) {
    startClient();
    EXPECT_EQ(post("/api/connect"), 202);
    waitStatus(is("connected"));
    ::kill(client, SIGKILL);
    // SIGKILL cannot be caught, so the client had no chance to clean up: its proxy values and its
    // engine both outlive it, as the next two checks confirm.
    sb.waitExit(client, 10s);
    EXPECT_EQ(proxyServer(), "http=127.0.0.1:2080;https=127.0.0.1:2080;socks=127.0.0.1:2080");  // left behind
    EXPECT_TRUE(processAlive(starts()[0]));

    startClient();
    // Read without polling: the proxy has to be back by the time the new client serves. The old
    // engine gets up to 5 s more to end.
    EXPECT_EQ(proxyEnable(), 0u);
    EXPECT_EQ(proxyServer(), std::nullopt);
    for (int i = 0; i < 100 && processAlive(starts()[0]); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(processAlive(starts()[0]));
    EXPECT_EQ(post("/api/connect"), 202);  // the port is free again
    waitStatus(is("connected"));
}

// The user's own proxy, there before the first connect, is back after a disconnect, after the
// quit, and at the start after the client was killed while connected.
TEST_F(Connect, TheUsersOwnProxyComesBackAfterDisconnectQuitAndCrash) {
    auto reg = registry();
    ASSERT_TRUE(reg->setDword(kInternetSettingsKey, "ProxyEnable", 1));
    ASSERT_TRUE(reg->setString(kInternetSettingsKey, "ProxyServer", "proxy.corp.example:3128"));
    ASSERT_TRUE(reg->setString(kInternetSettingsKey, "ProxyOverride", "*.corp.example"));
    auto usersBack = [&] {
        EXPECT_EQ(proxyEnable(), 1u);
        EXPECT_EQ(proxyServer(), "proxy.corp.example:3128");
        EXPECT_EQ(registry()->readString(kInternetSettingsKey, "ProxyOverride").value(), "*.corp.example");
    };
    // Checks that the client's own proxy has replaced the user's, without which finding the user's
    // values later would prove nothing.
    auto connect = [&] {
        EXPECT_EQ(post("/api/connect"), 202);
        waitStatus(is("connected"));
        EXPECT_EQ(proxyServer(), "http=127.0.0.1:2080;https=127.0.0.1:2080;socks=127.0.0.1:2080");
    };
    startClient();
    connect();
    EXPECT_EQ(post("/api/disconnect"), 202);
    waitStatus(is("disconnected"));
    usersBack();

    connect();
    // Sent while still connected, so here the quit itself has to put the user's proxy back.
    http.Post("/api/quit", "", "text/plain");
    EXPECT_EQ(sb.waitExit(client, 20s), 0);
    usersBack();

    startClient();
    connect();
    ::kill(client, SIGKILL);
    sb.waitExit(client, 10s);
    // Ends the orphaned engines by hand, leaving only the proxy for the next start to put right.
    for (int pid : starts()) ::kill(pid, SIGKILL);
    EXPECT_EQ(proxyServer(), "http=127.0.0.1:2080;https=127.0.0.1:2080;socks=127.0.0.1:2080");  // left by the crash
    // The killed client's memory is gone, so the user's values can only come back from something
    // it saved before the crash.
    startClient();
    usersBack();
}

// Asked to hand over ("/api/shutdown": the installer's upgrade, a newer copy) while connected,
// the client leaves a mark and the next copy connects again by itself; the user's own quit
// ("/api/quit") and a hand-over while disconnected leave none.
TEST_F(Connect, AHandOverWhileConnectedComesBackConnected) {
    const fs::path mark = sb.appDir() / "resume-connect";
    // Takes any 2xx, as the routes differ in their success code (202 for a connect, 200 for a
    // quit); the -1 of a missing reply fails.
    const auto answered = [](int status) { return status >= 200 && status < 300; };
    struct Case {
        const char* name;
        const char* route;
        bool connected;
        bool resumes;
    };
    // The second case changes only the route and the third only the state, so together they show
    // that the mark needs both a hand-over and a connection. The sandbox is shared, so each round
    // must end with no mark and no client.
    for (const Case& c : {Case{"hand-over while connected", "/api/shutdown", true, true},
                          Case{"the user's quit while connected", "/api/quit", true, false},
                          Case{"hand-over while disconnected", "/api/shutdown", false, false}}) {
        SCOPED_TRACE(c.name);
        startClient();
        if (c.connected) {
            ASSERT_EQ(post("/api/connect"), 202);
            waitStatus(is("connected"));
        }
        ASSERT_TRUE(answered(post(c.route)));
        ASSERT_EQ(sb.waitExit(client, 20s), 0);
        // Looked at between the two runs, after the old copy has exited and before the next one
        // can take the mark.
        EXPECT_EQ(fs::exists(mark), c.resumes);

        startClient();
        if (c.resumes) {
            waitStatus(is("connected"));
            EXPECT_FALSE(fs::exists(mark));  // taken: a later start does not connect again
            ASSERT_TRUE(answered(post("/api/disconnect")));
            waitStatus(is("disconnected"));
        } else {
            std::this_thread::sleep_for(1500ms);  // past the start's connect delay
            EXPECT_EQ(status().value("status", ""), "disconnected");
        }
        ASSERT_TRUE(answered(post("/api/quit")));
        ASSERT_EQ(sb.waitExit(client, 20s), 0);
        // The client has exited, so its pid is forgotten and TearDown has nobody to shut down.
        client = 0;
    }
}

// On a desktop whose proxy the client cannot set, "connected" routes nothing by itself: the
// status names the address to set by hand while the engine runs. Where it sets the proxy, never.
TEST_F(Connect, TheStatusNamesTheProxyToSetWhereTheClientCannotSetIt) {
    for (const char* desktop : {"XFCE", ""}) {
        SCOPED_TRACE(*desktop ? desktop : "the registry file");
        if (*desktop) sb.useLinuxDesktop(desktop);
        else sb.env()["VELMO_REGISTRY_FILE"] = sb.registryFile().string();
        startClient();
        ASSERT_EQ(post("/api/connect"), 202);
        const JsonMap connected = waitStatus(is("connected"));
        if (*desktop) EXPECT_EQ(connected.value("proxyUnset", ""), "127.0.0.1:2080");
        else EXPECT_FALSE(connected.contains("proxyUnset"));
        ASSERT_EQ(post("/api/disconnect"), 202);
        // Checked in both rounds: once the engine is stopped there is no address to offer,
        // whatever the desktop.
        EXPECT_FALSE(waitStatus(is("disconnected")).contains("proxyUnset"));
        ASSERT_EQ(post("/api/quit"), 200);
        ASSERT_EQ(sb.waitExit(client, 20s), 0);
        client = 0;
    }
}

// The counterpart of the clean-up after a crash: at the start the client may undo only a proxy it
// set itself. With no earlier run in this sandbox, an enabled proxy at another address has to stay
// as it is.
TEST_F(Connect, AProxyThatIsNotOursSurvivesStartUp) {
    auto reg = registry();
    ASSERT_TRUE(reg->setDword(kInternetSettingsKey, "ProxyEnable", 1));
    ASSERT_TRUE(reg->setString(kInternetSettingsKey, "ProxyServer", "proxy.example.com:3128"));
    startClient();
    EXPECT_EQ(proxyEnable(), 1u);
    EXPECT_EQ(proxyServer(), "proxy.example.com:3128");
}

}  // namespace
}  // namespace velmo::testing
