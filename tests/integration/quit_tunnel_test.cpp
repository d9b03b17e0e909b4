// The quit sequence and the auto-connect with a real tunnel: the stand-in service, the engine
// double and the system proxy values, on the real binary.

#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "platform/platform.h"
#include "platform/registry_settings.h"
#include "tests/doubles/client_sandbox.h"
#include "tests/doubles/processes.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kQuitServicePort = 18183;

class QuitTunnel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(startStandInService(sb, kQuitServicePort), 0);
        for (const char* ip : {"VELMO_IP_SERVICE1", "VELMO_IP_SERVICE2", "VELMO_IP_SERVICE3"})
            sb.env()[ip] = "http://127.0.0.1:1";
        sb.env()["VELMO_ENGINE"] = (fs::path(VELMO_DOUBLES_DIR) / "velmo-engine-double").string();
        sb.env()["VELMO_ENGINE_STARTS_FILE"] = (sb.root() / "starts.txt").string();
        // A stand-in browser that only waits.
        sb.writeScript("stand-in-browser",
                       "echo $$ > \"" + (sb.root() / "browser.pid").string() + "\"\nexec sleep 600");
        sb.env()["VELMO_BROWSER"] = (sb.bin() / "stand-in-browser").string();
    }

    // Runs after failed tests as well. The client is asked to quit first, so that it can stop its
    // own engine; whatever remains is then killed by pid.
    void TearDown() override {
        if (client > 0 && sb.running(client)) {
            apiClient(sb).Post("/api/quit");
            sb.waitExit(client, 20s);
        }
        for (int pid : starts()) ::kill(pid, SIGKILL);
        // A negative pid signals the browser's whole process group. The check for a positive
        // number matters, since kill with 0 would hit the test's own group.
        if (int b = browserPid(); b > 0) ::kill(-b, SIGKILL);
    }

    // Call it before startClient. A test that skips it runs on the client's defaults, where
    // closeToTray is true.
    void writeSettings(bool closeToTray, bool autoConnect, bool killSwitch = false) {
        JsonRecord s;
        s["closeToTray"] = closeToTray;
        s["startMinimized"] = false;
        s["exitOnClose"] = false;
        s["autoConnect"] = autoConnect;
        s["runAtStartup"] = false;
        s["killSwitch"] = killSwitch;
        s["selectedMaskId"] = "auto";
        s["selectedProtocol"] = "auto";
        s["locale"] = "ru";
        sb.writeSettings(toJson(s));
    }

    void startClient() {
        client = sb.startClient();
        ASSERT_TRUE(sb.waitForServing());
    }

    // One number per engine start, ended engines included, so the size is the count of starts so
    // far. A file that does not exist yet gives an empty list.
    std::vector<int> starts() {
        std::vector<int> pids;
        std::ifstream in(sb.root() / "starts.txt");
        for (int pid; in >> pid;) pids.push_back(pid);
        return pids;
    }

    // The script writes its shell's pid and then uses exec, which keeps that pid, so the number
    // names the waiting sleep itself. Empty text gives 0.
    int browserPid() {
        std::string text = slurp(sb.root() / "browser.pid");
        return text.empty() ? 0 : std::stoi(text);
    }

    // Any failure gives an empty word, which matches no status, so waitStatus simply polls on.
    std::string status() {
        auto r = apiClient(sb).Get("/api/status");
        if (!r || r->status != 200) return "";
        auto j = readJson(r->body);
        return j ? j->value("status", "") : "";
    }

    std::string statusBody() {
        auto r = apiClient(sb).Get("/api/status");
        return r && r->status == 200 ? r->body : "";
    }

    // Looks about every 50 ms; a status that lasts for less than that can be missed.
    bool waitStatus(const std::string& word, std::chrono::seconds limit = 30s) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (status() == word) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // The proxy values are cleared and no engine of this client is left.
    void expectTunnelGone() {
        // Reads the sandbox's registry file directly, so it also works after the client has
        // exited.
        auto reg = makeRegistryFile(sb.registryFile());
        auto enable = reg->readDword(kInternetSettingsKey, "ProxyEnable");
        ASSERT_TRUE(enable);
        EXPECT_EQ(*enable, 0u);
        auto server = reg->readString(kInternetSettingsKey, "ProxyServer");
        // The outer result says that the read worked, the inner optional that the value is absent;
        // an empty string would not pass.
        ASSERT_TRUE(server);
        EXPECT_EQ(*server, std::nullopt);
        // With no recorded start the loop below would pass without having checked anything.
        ASSERT_FALSE(starts().empty());
        for (int pid : starts()) {
            // Each engine gets up to two seconds, 200 waits of 10 ms, to disappear.
            for (int i = 0; i < 200 && processAlive(pid); ++i) std::this_thread::sleep_for(10ms);
            EXPECT_FALSE(processAlive(pid)) << "engine " << pid << " left running";
        }
    }

    // The shared first half of both kill switch tests, which differ only in how the block is
    // lifted.
    void crashWithKillSwitchOn();

    ClientSandbox sb;
    int client = 0;
};

// SIGTERM stands for the end of the session. The client must handle it and return 0 after its
// clean-up.
TEST_F(QuitTunnel, SessionEndWhileConnectedClearsTheProxyAndLeavesNoEngine) {
    startClient();
    ASSERT_EQ(apiClient(sb).Post("/api/connect")->status, 202);
    // The 202 only accepts the request; the connection is made afterwards, so the status has to be
    // awaited.
    ASSERT_TRUE(waitStatus("connected"));
    ASSERT_EQ(::kill(client, SIGTERM), 0);
    EXPECT_EQ(sb.waitExit(client), 0);
    expectTunnelGone();
    EXPECT_FALSE(processAlive(browserPid()));
}

// exitOnClose is false here too, so closeToTray being off is enough to end the client with its
// window.
TEST_F(QuitTunnel, WindowClosedWithoutCloseToTrayStopsTheTunnelAndEnds) {
    writeSettings(/*closeToTray=*/false, /*autoConnect=*/false);
    startClient();
    ASSERT_EQ(apiClient(sb).Post("/api/connect")->status, 202);
    ASSERT_TRUE(waitStatus("connected"));
    // A pid of 0 would send the SIGTERM below to the test's own process group.
    ASSERT_GT(browserPid(), 0);
    ASSERT_EQ(::kill(browserPid(), SIGTERM), 0);  // the user closes the window
    EXPECT_EQ(sb.waitExit(client), 0);
    expectTunnelGone();
}

TEST_F(QuitTunnel, AutoConnectStartsOneConnectAfterStart) {
    writeSettings(/*closeToTray=*/true, /*autoConnect=*/true);
    startClient();
    EXPECT_TRUE(waitStatus("connected"));
    // Half a second for a second, unwanted start to show up in the file.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(starts().size(), 1u);
}

// The automatic connect is still pending when the user's own request comes in; it must neither
// start a second engine nor disturb the connection.
TEST_F(QuitTunnel, AutoConnectStandsBackWhenTheUserConnectedFirst) {
    writeSettings(/*closeToTray=*/true, /*autoConnect=*/true);
    startClient();
    ASSERT_EQ(apiClient(sb).Post("/api/connect")->status, 202);  // well within the first second
    ASSERT_TRUE(waitStatus("connected"));
    // Long enough for the automatic connect's moment to pass.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_EQ(status(), "connected");
}

// With the kill switch on, an engine that dies while connected leaves the proxy values at the
// engine's inbound, so the user's traffic fails instead of going out unprotected; the status
// says the internet is blocked, and no reconnect starts.
void QuitTunnel::crashWithKillSwitchOn() {
    const fs::path faultFile = sb.root() / "faults.txt";
    std::ofstream(faultFile) << "die-after-ms=3000 code=9\n";
    sb.env()["VELMO_ENGINE_FAULT_FILE"] = faultFile.string();
    writeSettings(/*closeToTray=*/true, /*autoConnect=*/false, /*killSwitch=*/true);
    startClient();
    ASSERT_EQ(apiClient(sb).Post("/api/connect")->status, 202);
    ASSERT_TRUE(waitStatus("connected"));
    ASSERT_TRUE(waitStatus("error"));
    const auto report = readJson(statusBody());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->value("blocked", false), true) << report->dump();
    EXPECT_EQ(report->value("err", "").rfind("sing-box остановился неожиданно: exit status 9", 0), 0u);

    auto reg = makeRegistryFile(sb.registryFile());
    EXPECT_EQ(reg->readDword(kInternetSettingsKey, "ProxyEnable").value(), std::optional<std::uint32_t>(1));
    EXPECT_EQ(reg->readString(kInternetSettingsKey, "ProxyServer").value(),
              std::optional<std::string>("http=127.0.0.1:2080;https=127.0.0.1:2080;socks=127.0.0.1:2080"));
    std::this_thread::sleep_for(2500ms);  // longer than the first reconnect delay
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_EQ(status(), "error");
}

TEST_F(QuitTunnel, KillSwitchHoldsTheProxyAfterACrashUntilTheUserDisconnects) {
    crashWithKillSwitchOn();
    ASSERT_EQ(apiClient(sb).Post("/api/disconnect")->status, 202);
    ASSERT_TRUE(waitStatus("disconnected"));
    const auto after = readJson(statusBody());
    ASSERT_TRUE(after);
    // After the disconnect the field is gone from the reply, not set to false.
    EXPECT_FALSE(after->contains("blocked")) << after->dump();
    expectTunnelGone();
}

// The engine is already dead here, so what quitting still has to do is clear the held proxy
// values.
TEST_F(QuitTunnel, KillSwitchHoldsTheProxyAfterACrashUntilTheClientQuits) {
    crashWithKillSwitchOn();
    ASSERT_EQ(apiClient(sb).Post("/api/quit")->status, 200);
    EXPECT_EQ(sb.waitExit(client), 0);
    expectTunnelGone();
}

// Connects racing the quit: once the quit has begun they are refused, and an engine a connect
// had started is ended, so a clean exit never leaves an engine behind.
TEST_F(QuitTunnel, ConnectsRacingTheQuitLeaveNoEngineRunning) {
    writeSettings(/*closeToTray=*/true, /*autoConnect=*/false);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        client = sb.startClient();
        ASSERT_TRUE(sb.waitForServing());
        std::atomic<bool> stop{false};
        std::vector<std::thread> storm;
        for (int t = 0; t < 3; ++t)
            storm.emplace_back([&] {
                httplib::Client c = apiClient(sb);
                c.set_connection_timeout(1s);
                while (!stop) c.Post("/api/connect", "", "text/plain");
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + 100 * (round % 4)));
        apiClient(sb).Post("/api/quit");
        EXPECT_EQ(sb.waitExit(client, 20s), 0);
        stop = true;
        for (auto& t : storm) t.join();
        for (int pid : starts()) {
            for (int i = 0; i < 100 && processAlive(pid); ++i) std::this_thread::sleep_for(10ms);
            EXPECT_FALSE(processAlive(pid)) << "engine " << pid << " outlived the client";
        }
    }
    client = 0;
}

}  // namespace
}  // namespace velmo::testing
