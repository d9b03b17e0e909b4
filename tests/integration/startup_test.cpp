// The start order, the start-up log, the port file and the single instance, on the real binary.

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/doubles/client_sandbox.h"

namespace velmo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Holds a loopback port the way another program would.
class PortHolder {
public:
    explicit PortHolder(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;  // past connections of earlier tests must not stand in the way
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
    }
    ~PortHolder() { ::close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

TEST(Startup, FirstStartCreatesAppDirAndLogsInOrder) {
    ClientSandbox sb;
    int pid = sb.startClient();
    ASSERT_TRUE(sb.waitForLog("HTTP server started on"));
    EXPECT_THAT(sb.logMessages(),
                ElementsAre("starting v3.11", "stale processes killed", "first instance — initialising",
                            "HTTP listening on 127.0.0.1:12345", "HTTP server started on 127.0.0.1:12345"));
    // Every line: [YYYY-MM-DD HH:MM:SS] message CR LF.
    const std::string log = sb.startupLogText();
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(^(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] [^\r\n]+\r\n){5}$)")))
        << log;
    EXPECT_TRUE(std::filesystem::is_directory(sb.appDir()));
    EXPECT_EQ(slurp(sb.appDir() / "port"), "127.0.0.1:12345");

    auto res = apiClient().Get("/api/info");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    ASSERT_TRUE(sb.running(pid));
}

TEST(Startup, LogIsAppendedAcrossRuns) {
    ClientSandbox sb;
    int first = sb.startClient();
    ASSERT_TRUE(sb.waitForLog("HTTP server started on"));
    ASSERT_TRUE(apiClient().Post("/api/shutdown", "", "application/json"));
    EXPECT_EQ(sb.waitExit(first), 0);
    sb.startClient();
    ASSERT_TRUE(sb.waitForLog("HTTP server started on", 2));
    EXPECT_EQ(sb.logMessages().size(), 10u);
}

TEST(Startup, BusyPortMovesToTheNextOne) {
    PortHolder holder(12345);
    ASSERT_TRUE(holder.ok());
    ClientSandbox sb;
    sb.startClient();
    ASSERT_TRUE(sb.waitForLog("HTTP server started on"));
    auto log = sb.logMessages();
    int busyLines = 0;
    for (const auto& m : log) busyLines += m.rfind("port ", 0) == 0;
    EXPECT_EQ(busyLines, 1);
    ASSERT_GE(log.size(), 5u);
    EXPECT_THAT(log[3], ::testing::StartsWith("port 12345 busy: "));
    EXPECT_THAT(log[3], HasSubstr("in use"));
    EXPECT_EQ(log[4], "HTTP listening on 127.0.0.1:12346");
    EXPECT_EQ(slurp(sb.appDir() / "port"), "127.0.0.1:12346");
    auto res = apiClient(12346).Get("/api/info");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST(Startup, NoFreePortIsFatal) {
    std::vector<std::unique_ptr<PortHolder>> holders;
    for (int p = 12345; p <= 12360; ++p) {
        holders.push_back(std::make_unique<PortHolder>(p));
        ASSERT_TRUE(holders.back()->ok()) << p;
    }
    ClientSandbox sb;
    int pid = sb.startClient();
    EXPECT_EQ(sb.waitExit(pid), 1);
    EXPECT_THAT(slurp(sb.output(pid)),
                HasSubstr("VELMO — Ошибка запуска: Не удалось занять ни один порт 12345-12360.\n"
                          "Закройте другие приложения и попробуйте снова."));
    auto log = sb.logMessages();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& m) { return m.rfind("port ", 0) == 0; }), 16);
    EXPECT_THAT(log, ::testing::Not(::testing::Contains(HasSubstr("HTTP server started"))));
}

TEST(SingleInstance, SecondCopyTakesOverFromARunningOne) {
    ClientSandbox sb;
    int first = sb.startClient();
    ASSERT_TRUE(sb.waitForLog("HTTP server started on"));
    int second = sb.startClient();
    ASSERT_TRUE(sb.waitForLog("HTTP server started on", 2));
    // The first copy quit on its own when asked.
    EXPECT_EQ(sb.waitExit(first), 0);
    auto log = sb.logMessages();
    ASSERT_EQ(log.size(), 11u);
    EXPECT_THAT(std::vector<std::string>(log.begin() + 5, log.end()),
                ElementsAre("starting v3.11", "second instance — shutting down old", "took over from old instance",
                            "first instance — initialising", "HTTP listening on 127.0.0.1:12345",
                            "HTTP server started on 127.0.0.1:12345"));
    EXPECT_TRUE(sb.running(second));
    ASSERT_TRUE(apiClient().Get("/api/info"));
}

TEST(SingleInstance, SecondCopyKillsAHungOne) {
    ClientSandbox sb;
    int first = sb.startClient();
    ASSERT_TRUE(sb.waitForLog("HTTP server started on"));
    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    int second = sb.startClient();
    ASSERT_TRUE(sb.waitForLog("took over from old instance"));
    EXPECT_EQ(sb.waitExit(first), 128 + SIGKILL);
    ASSERT_TRUE(sb.waitForLog("HTTP server started on", 2));
    EXPECT_TRUE(sb.running(second));
    EXPECT_EQ(slurp(sb.appDir() / "port"), "127.0.0.1:12345");
}

TEST(SingleInstance, StalePortFileDoesNotStopTheTakeOver) {
    ClientSandbox sb;
    std::filesystem::create_directories(sb.appDir());
    std::ofstream(sb.appDir() / "port") << "127.0.0.1:12360";
    sb.startClient();
    ASSERT_TRUE(sb.waitForLog("HTTP server started on"));
    EXPECT_EQ(slurp(sb.appDir() / "port"), "127.0.0.1:12345");
}

TEST(SingleInstance, StaleProcessesAreEndedByExactNameInsideTheSandboxOnly) {
    ClientSandbox sb;
    std::filesystem::copy_file("/bin/sleep", sb.bin() / "msedgewebview2");
    std::filesystem::copy_file("/bin/sleep", sb.bin() / "MSEDGEWEBVIEW2");
    std::filesystem::copy_file("/bin/sleep", sb.bin() / "vpn-win");
    int webview = sb.spawn(sb.bin() / "msedgewebview2", {"60"});
    int upper = sb.spawn(sb.bin() / "MSEDGEWEBVIEW2", {"60"});
    int older = sb.spawn(sb.bin() / "vpn-win", {"60"});
    // Same name, but another machine as far as the client can tell (another temp directory).
    TempDir otherTmp;
    int outside = sb.spawn(sb.bin() / "msedgewebview2", {"60"}, {{"TMPDIR", otherTmp.path().string()}});

    int client = sb.startClient();
    ASSERT_TRUE(sb.waitForLog("stale processes killed"));
    EXPECT_EQ(sb.waitExit(webview), 128 + SIGKILL);
    EXPECT_EQ(sb.waitExit(older), 128 + SIGKILL);
    EXPECT_TRUE(sb.running(upper));
    EXPECT_TRUE(sb.running(outside));
    ASSERT_TRUE(sb.waitForLog("HTTP server started on"));
    EXPECT_TRUE(sb.running(client));  // never itself
}

}  // namespace
}  // namespace velmo::testing
