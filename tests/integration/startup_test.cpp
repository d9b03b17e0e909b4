// The start order, the start-up log, the port file and the single instance, on the real binary.

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/file.h>
#include <sys/socket.h>
#include <thread>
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
    // Binding and listening happen here and a failure is only recorded, not thrown, so a test must
    // assert ok() before it relies on the port being taken.
    explicit PortHolder(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;  // past connections of earlier tests must not stand in the way
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Listening is what makes the port truly busy: on Linux two sockets that both set
        // SO_REUSEADDR can bind the same address as long as neither of them listens.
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
    ASSERT_TRUE(sb.waitForServing());
    // ElementsAre demands exactly these five messages in this order, so an extra line in a normal
    // start fails here as well as a missing one. Other tests count on the same five.
    EXPECT_THAT(sb.logMessages(),
                ElementsAre("starting v" VELMO_VERSION, "stale processes killed", "first instance — initialising",
                            "HTTP listening on 127.0.0.1:12345", "HTTP server started on 127.0.0.1:12345"));
    // Every line: [YYYY-MM-DD HH:MM:SS] message CR LF.
    const std::string log = sb.startupLogText();
    // The expression asks for five complete lines, each ended by CR LF. A message broken over two
    // lines or ended by a bare LF does not match.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(^(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] [^\r\n]+\r\n){5}$)"))) << log;
    EXPECT_TRUE(std::filesystem::is_directory(sb.appDir()));
    // The comparison is exact, so the port file holds the address and port with no newline after
    // them.
    EXPECT_EQ(slurp(sb.appDir() / "port"), "127.0.0.1:12345");

    auto res = apiClient(sb).Get("/api/info");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    ASSERT_TRUE(sb.running(pid));
}

// A clean start writes five lines, so two runs give 10 if the log is appended to. A log truncated
// at start would show 5, and a line written at shutdown would make it more than 10.
TEST(Startup, LogIsAppendedAcrossRuns) {
    ClientSandbox sb;
    int first = sb.startClient();
    ASSERT_TRUE(sb.waitForServing());
    ASSERT_TRUE(apiClient(sb).Post("/api/shutdown", "", "application/json"));
    // The first copy must be gone before the next start. Otherwise the second launch would meet a
    // running instance and log the second-instance lines instead of a normal start.
    EXPECT_EQ(sb.waitExit(first), 0);
    sb.startClient();
    ASSERT_TRUE(sb.waitForServing());
    EXPECT_EQ(sb.logMessages().size(), 10u);
}

TEST(Startup, BusyPortMovesToTheNextOne) {
    // The port is taken before the client starts, so its first choice is already refused when it
    // tries to listen.
    PortHolder holder(12345);
    ASSERT_TRUE(holder.ok());
    ClientSandbox sb;
    sb.startClient();
    ASSERT_TRUE(sb.waitForServing());
    auto log = sb.logMessages();
    int busyLines = 0;
    // rfind with position 0 matches only at the start of the string, so this is a prefix test, and
    // its bool adds 0 or 1 to the count.
    for (const auto& m : log) busyLines += m.rfind("port ", 0) == 0;
    EXPECT_EQ(busyLines, 1);
    // Guards the indexing below. With one port busy, the three opening lines are followed by the
    // busy line at index 3 and the listening line at index 4.
    ASSERT_GE(log.size(), 5u);
    EXPECT_THAT(log[3], ::testing::StartsWith("port 12345 busy: "));
    EXPECT_THAT(log[3], HasSubstr("in use"));
    EXPECT_EQ(log[4], "HTTP listening on 127.0.0.1:12346");
    EXPECT_EQ(slurp(sb.appDir() / "port"), "127.0.0.1:12346");
    auto res = apiClient(sb, 12346).Get("/api/info");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST(Startup, NoFreePortIsFatal) {
    // The holders are kept by pointer because a PortHolder copied while the vector grows would
    // share its descriptor, and destroying the old copy would close it and free the port.
    std::vector<std::unique_ptr<PortHolder>> holders;
    for (int p = 12345; p <= 12360; ++p) {
        holders.push_back(std::make_unique<PortHolder>(p));
        ASSERT_TRUE(holders.back()->ok()) << p;
    }
    ClientSandbox sb;
    int pid = sb.startClient();
    // With all ports taken the client has to end by itself with status 1, not stay running without
    // a server.
    EXPECT_EQ(sb.waitExit(pid), 1);
    EXPECT_THAT(slurp(sb.output(pid)), HasSubstr("VELMO — Ошибка запуска: Не удалось занять ни один порт 12345-12360.\n"
                                                 "Закройте другие приложения и попробуйте снова."));
    auto log = sb.logMessages();
    // One busy line is expected for each port tried: 12345 to 12360 inclusive is 16 ports.
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& m) { return m.rfind("port ", 0) == 0; }), 16);
    EXPECT_THAT(log, ::testing::Not(::testing::Contains(HasSubstr("HTTP server started"))));
}

// A second launch of the same version while the first copy answers (a double click): the
// second asks the first to show its window and exits; the first runs on (the Wine smoke test
// does this while connected).
TEST(SingleInstance, SecondLaunchWhileTheFirstAnswersLeavesItRunning) {
    ClientSandbox sb;
    int first = sb.startClient();
    ASSERT_TRUE(sb.waitForServing());
    int second = sb.startClient();
    EXPECT_EQ(sb.waitExit(second), 0);
    auto log = sb.logMessages();
    // Five lines come from the first copy's start and two from the second launch, 7 in all. The
    // size is asserted first because the iterator at offset 5 below needs it.
    ASSERT_EQ(log.size(), 7u);
    EXPECT_THAT(std::vector<std::string>(log.begin() + 5, log.end()),
                ElementsAre("starting v" VELMO_VERSION, "second instance — showed the running copy's window"));
    EXPECT_TRUE(sb.running(first));
    EXPECT_EQ(slurp(sb.appDir() / "port"), "127.0.0.1:12345");
    auto http = apiClient(sb);
    useRunToken(http, sb);
    auto info = http.Get("/api/info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200);  // the first copy's token still opens it: no new run took over
}

TEST(SingleInstance, SecondCopyKillsAHungOne) {
    ClientSandbox sb;
    int first = sb.startClient();
    ASSERT_TRUE(sb.waitForServing());
    // A stopped process keeps its lock and its listening socket but answers nothing, which is how
    // a hung copy looks from outside.
    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    int second = sb.startClient();
    ASSERT_TRUE(sb.waitForLog("took over from old instance"));
    // A death by signal is read as 128 plus the signal number, here 128 + 9 = 137. SIGKILL also
    // ends a stopped process, whereas a request to quit would stay unanswered.
    EXPECT_EQ(sb.waitExit(first), 128 + SIGKILL);
    ASSERT_TRUE(sb.waitForServing());
    EXPECT_TRUE(sb.running(second));
    // The new copy is back on the first port, which it can only get once the killed copy's
    // listening socket is gone.
    EXPECT_EQ(slurp(sb.appDir() / "port"), "127.0.0.1:12345");
}

// Nobody holds the lock here and nothing serves on the port named in the file. The client has to
// start as usual and replace the old address with its own.
TEST(SingleInstance, StalePortFileDoesNotStopTheTakeOver) {
    ClientSandbox sb;
    std::filesystem::create_directories(sb.appDir());
    std::ofstream(sb.appDir() / "port") << "127.0.0.1:12360";
    sb.startClient();
    ASSERT_TRUE(sb.waitForServing());
    EXPECT_EQ(slurp(sb.appDir() / "port"), "127.0.0.1:12345");
}

TEST(SingleInstance, StaleProcessesAreEndedByExactNameInsideTheSandboxOnly) {
    ClientSandbox sb;
    // Copies of sleep under other file names give harmless processes whose names are exactly those
    // to be looked for. The one in capitals shows that the match respects case.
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
    // Waiting for this line puts the checks below after the sweep. Without it, a process found
    // still running might simply not have been reached yet.
    ASSERT_TRUE(sb.waitForLog("stale processes killed"));
    EXPECT_EQ(sb.waitExit(webview), 128 + SIGKILL);
    EXPECT_EQ(sb.waitExit(older), 128 + SIGKILL);
    EXPECT_TRUE(sb.running(upper));
    EXPECT_TRUE(sb.running(outside));
    ASSERT_TRUE(sb.waitForServing());
    EXPECT_TRUE(sb.running(client));  // never itself
}

// A window that an earlier run left open (it crashed): the browser would take each new window
// request into it. At start every process that uses the client's own profile folder ends;
// another profile's browser, and one elsewhere as far as the client can tell, stay.
TEST(Startup, BrowsersOfTheClientsOwnProfileAreEndedAtStart) {
    ClientSandbox sb;
    const auto profile = std::filesystem::absolute(sb.appDir() / "ui");
    // Python leaves the arguments after the -c program alone, so these processes show a browser's
    // profile switch on their command line while they only sleep.
    const std::string sleeper = "import time; time.sleep(60)";
    int stale = sb.spawn("/usr/bin/python3", {"-c", sleeper, "--user-data-dir=" + profile.string()});
    int renderer =
        sb.spawn("/usr/bin/python3", {"-c", sleeper, "--type=renderer", "--user-data-dir=" + profile.string()});
    // This profile path begins with the client's own and goes on with "-2", so a comparison by
    // prefix would wrongly end it.
    int otherProfile = sb.spawn("/usr/bin/python3", {"-c", sleeper, "--user-data-dir=" + profile.string() + "-2"});
    int named = sb.spawn("/usr/bin/python3", {"-c", sleeper, "--user-data-dir", profile.string()});
    TempDir otherTmp;
    int outside = sb.spawn("/usr/bin/python3", {"-c", sleeper, "--user-data-dir=" + profile.string()},
                           {{"TMPDIR", otherTmp.path().string()}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the interpreters are running

    int client = sb.startClient();
    ASSERT_TRUE(sb.waitForServing());
    EXPECT_EQ(sb.waitExit(stale), 128 + SIGKILL);
    EXPECT_EQ(sb.waitExit(renderer), 128 + SIGKILL);
    EXPECT_TRUE(sb.running(otherProfile));
    EXPECT_TRUE(sb.running(named));  // the client always passes the profile as one argument
    EXPECT_TRUE(sb.running(outside));
    // The two counted are the stale browser and its renderer. The other three sleepers must not be
    // part of the number.
    EXPECT_THAT(sb.logMessages(), ::testing::Contains("ended 2 browser processes of an earlier window"));
    EXPECT_TRUE(sb.running(client));
    // The survivors are ended by hand, since the client was right to leave them and they would
    // sleep on for the rest of their minute.
    for (int pid : {otherProfile, named, outside}) ::kill(pid, SIGKILL);
}

TEST(Startup, LeftoverTempFilesOfKilledSavesAreRemoved) {
    ClientSandbox sb;
    std::filesystem::create_directories(sb.appDir());
    // The names to be removed end in ".tmp-", a decimal number, a dash and hexadecimal digits. The
    // kept names come close: "notes.tmp" has no such ending, and "xyz" in the last one is not
    // hexadecimal.
    const std::vector<std::string> leftovers = {"settings.json.tmp-4242-1a2b", "tokens.json.tmp-7-ff",
                                                "config.json.tmp-31337-0123456789abcdef"};
    for (const auto& name : leftovers) std::ofstream(sb.appDir() / name) << R"({"locale":"half-writ)";
    const std::vector<std::string> kept = {"settings.json", "notes.tmp", "backup.tmp-1-xyz"};
    for (const auto& name : kept) std::ofstream(sb.appDir() / name) << "{}";
    sb.startClient();
    ASSERT_TRUE(sb.waitForServing());
    for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(sb.appDir() / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(sb.appDir() / name)) << name;
}

// Holds the single-instance lock file of a sandbox the way a running copy does.
class InstanceLockHolder {
public:
    // The lock is taken from the test's own process. flock belongs to the open file description,
    // so O_CLOEXEC matters: a started program that inherited the descriptor would keep the lock
    // after this object is gone. LOCK_NB makes a lock already held show up as ok() being false
    // instead of a wait.
    explicit InstanceLockHolder(const ClientSandbox& sb) {
        fd_ = ::open((sb.runDir() / "velmo-mutex-Global_VelmoVPN_Mutex_v8.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                     0644);
        ok_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    ~InstanceLockHolder() { ::close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

TEST(SingleInstance, LockHeldWithAStaleOrEmptyPortFileStillTakesOver) {
    // The element type is spelled out because it cannot be deduced from a list that mixes string
    // literals with nullptr. The null entry stands for a port file that is not written at all.
    for (const char* portFile : std::initializer_list<const char*>{"127.0.0.1:12360", "", nullptr}) {
        SCOPED_TRACE(portFile ? std::string("port file \"") + portFile + "\"" : std::string("no port file"));
        ClientSandbox sb;
        // The lock stays held until the end of the round, so the take-over cannot depend on its
        // holder letting go.
        InstanceLockHolder holder(sb);
        ASSERT_TRUE(holder.ok());
        std::filesystem::create_directories(sb.appDir());
        if (portFile) std::ofstream(sb.appDir() / "port") << portFile;
        int pid = sb.startClient();
        ASSERT_TRUE(sb.waitForServing());
        // A take-over adds two lines between the version line and the usual start, six in all. The
        // sandbox is new in each round, so nothing from the previous one is counted.
        EXPECT_THAT(sb.logMessages(),
                    ElementsAre("starting v" VELMO_VERSION, "second instance — shutting down old",
                                "took over from old instance", "first instance — initialising",
                                "HTTP listening on 127.0.0.1:12345", "HTTP server started on 127.0.0.1:12345"));
        EXPECT_EQ(slurp(sb.appDir() / "port"), "127.0.0.1:12345");
        EXPECT_TRUE(sb.running(pid));
        ASSERT_TRUE(apiClient(sb).Get("/api/info"));
    }
}

// A proxy that only counts the connections made to it.
class CountingProxy {
public:
    CountingProxy() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port in the address is 0, so the kernel picks a free one. If binding or listening
        // fails, no thread starts and port() stays 0, which is what callers must check.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0) return;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // The wait is cut into 50 ms pieces so that the loop notices stop_ soon after it
                // is set, even if no connection ever comes.
                if (::poll(&p, 1, 50) == 1) {
                    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) {
                        // The connection is counted and closed unanswered, so a request sent this
                        // way would both show in the count and fail.
                        ++connections_;
                        ::close(c);
                    }
                }
            }
        });
    }
    ~CountingProxy() {
        // The order matters: the thread is told to stop and joined before the descriptor is
        // closed. Closed earlier, the number could be polled after it had been given to another
        // file.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    int connections() const { return connections_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

TEST(SingleInstance, ShowRequestNeverGoesThroughAProxy) {
    CountingProxy proxy;
    ASSERT_NE(proxy.port(), 0);
    ClientSandbox sb;
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) sb.env()[name] = proxyUrl;
    for (const char* name : {"no_proxy", "NO_PROXY"}) sb.env().erase(name);
    int first = sb.startClient();
    ASSERT_TRUE(sb.waitForServing());
    int second = sb.startClient();
    // The first copy was asked directly and answered: the second only exits.
    EXPECT_EQ(sb.waitExit(second), 0);
    EXPECT_TRUE(sb.waitForLog("second instance — showed the running copy's window"));
    EXPECT_EQ(proxy.connections(), 0);
    EXPECT_TRUE(sb.running(first));
}

// A running copy of another version (the installer's upgrade starts the new one): it answers,
// and is still asked to quit and taken over. So is a copy that refuses the saved token.
TEST(SingleInstance, ACopyOfAnotherVersionOrThatRefusesIsTakenOver) {
    struct Case {
        const char* name;
        int infoStatus;
        const char* infoBody;
    };
    // The first case answers with a different version, the second refuses with 401, and the third
    // answers 200 without a version. None of them counts as the same version answering.
    for (const Case& c : {Case{"another version", 200, R"({"version":"3.10"})"},
                          Case{"a refusal", 401, R"({"error":"unauthorized"})"}, Case{"no version", 200, R"({})"}}) {
        SCOPED_TRACE(c.name);
        CountingProxy proxy;
        ASSERT_NE(proxy.port(), 0);
        ClientSandbox sb;
        const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) sb.env()[name] = proxyUrl;
        for (const char* name : {"no_proxy", "NO_PROXY"}) sb.env().erase(name);
        InstanceLockHolder holder(sb);
        ASSERT_TRUE(holder.ok());
        httplib::Server old;
        std::atomic<int> shows{0}, shutdowns{0};
        old.Get("/api/info", [&](const httplib::Request&, httplib::Response& res) {
            res.status = c.infoStatus;
            res.set_content(c.infoBody, "application/json");
        });
        // The handlers only count. This server keeps running after the shutdown request and the
        // lock stays held, so the client must take over although the old copy does not go away.
        old.Post("/api/show", [&](const httplib::Request&, httplib::Response&) { ++shows; });
        old.Post("/api/shutdown", [&](const httplib::Request&, httplib::Response&) { ++shutdowns; });
        // Binding comes before the thread starts, so the port is known and can be written to the
        // port file before the client reads it.
        const int port = old.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        std::thread serving([&] { old.listen_after_bind(); });
        std::filesystem::create_directories(sb.appDir());
        std::ofstream(sb.appDir() / "port") << "127.0.0.1:" << port;

        int pid = sb.startClient();
        // From here to the join the checks are EXPECT, because an ASSERT would return and destroy
        // a joinable std::thread, which terminates the whole test program.
        EXPECT_TRUE(sb.waitForLog("took over from old instance"));
        EXPECT_TRUE(sb.waitForServing());
        // listen_after_bind returns only once the server is stopped, so the join would hang
        // without this. After the join the counters can no longer change.
        old.stop();
        serving.join();
        EXPECT_EQ(shows.load(), 0);
        EXPECT_EQ(shutdowns.load(), 1);
        EXPECT_EQ(proxy.connections(), 0);  // asked directly, never through a proxy
        EXPECT_TRUE(sb.running(pid));
    }
}

}  // namespace
}  // namespace velmo::testing
