// The app window, the tray menu and the quit sequence, on the real binary with a stand-in
// browser (a script that records its arguments and waits) and the tray's test hook.

#include <csignal>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "tests/doubles/client_sandbox.h"
#include "tests/doubles/processes.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Tests name only the flags they change; the others keep these defaults.
struct Flags {
    bool closeToTray = true;
    bool startMinimized = false;
    bool autoConnect = false;
};

class WindowTest : public ::testing::Test {
protected:
    WindowTest() {
        std::filesystem::create_directories(startsDir());
        writeBrowser("exec sleep 600");
        sb.env()["VELMO_BROWSER"] = (sb.bin() / "stand-in-browser").string();
        sb.env()["VELMO_TRAY_DIR"] = trayDir().string();
    }

    ~WindowTest() override {
        // Whatever a failed test left running.
        for (int pid : browserPids()) ::kill(-pid, SIGKILL);
    }

    std::filesystem::path startsDir() const { return sb.root() / "browser-starts"; }
    // The stand-in browser: records its arguments in a file named after its process id, then
    // runs `rest` (which waits).
    void writeBrowser(const std::string& rest) {
        const std::string dir = startsDir().string();
        sb.writeScript("stand-in-browser", "printf '%s\\n' \"$@\" > \"" + dir + "/$$.tmp\"\n" + "mv \"" + dir +
                                               "/$$.tmp\" \"" + dir + "/$$\"\n" + rest);
    }
    std::filesystem::path trayDir() const { return sb.root() / "tray"; }

    // Writes all eight settings, of which only three vary. Tests call it before startClient(), so
    // the client finds the file at start-up.
    void writeSettings(const Flags& f) {
        JsonRecord s;
        s["closeToTray"] = f.closeToTray;
        s["startMinimized"] = f.startMinimized;
        s["exitOnClose"] = false;
        s["autoConnect"] = f.autoConnect;
        s["runAtStartup"] = false;
        s["selectedMaskId"] = "auto";
        s["selectedProtocol"] = "auto";
        s["locale"] = "ru";
        sb.writeSettings(toJson(s));
    }

    // Lists every start recorded so far, ended processes included, since the files outlive them; a
    // count is therefore a count of starts. The order is by process id.
    std::vector<int> browserPids() const {
        std::vector<int> pids;
        std::error_code ec;
        // With an error code instead of an exception, a missing directory simply gives an empty
        // list. The .tmp names are skipped below, so only plain numbers are converted.
        for (const auto& e : std::filesystem::directory_iterator(startsDir(), ec))
            if (e.path().extension().empty()) pids.push_back(std::stoi(e.path().filename().string()));
        std::sort(pids.begin(), pids.end());
        return pids;
    }

    // One argument per line, in command line order.
    std::vector<std::string> browserArgs(int pid) const {
        std::ifstream in(startsDir() / std::to_string(pid));
        std::vector<std::string> args;
        for (std::string line; std::getline(in, line);) args.push_back(line);
        return args;
    }

    // Returns as soon as at least count starts are recorded. A test that needs an exact number
    // waits a little longer and counts again.
    bool waitBrowsers(size_t count, std::chrono::seconds limit = 20s) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (browserPids().size() >= count) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    static bool waitGone(int pid) {
        // Up to 1000 waits of 10 ms, about 10 s; the result comes from a fresh check after the
        // loop.
        for (int i = 0; i < 1000 && processAlive(pid); ++i) std::this_thread::sleep_for(10ms);
        return !processAlive(pid);
    }

    // The tray's view as its test hook writes it; null until the tray is ready.
    JsonMap trayView() const {
        // Text that does not parse and a view whose "ready" is not true are treated alike, so
        // waitTrayReady() just tries again.
        auto view = readJson(slurp(trayDir() / "tray.json"));
        return view && (*view)["ready"] == true ? *view : JsonMap();
    }

    bool waitTrayReady() const {
        // At most 1500 waits of 20 ms, about 30 s.
        for (int i = 0; i < 1500; ++i) {
            if (!trayView().is_null()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // The temporary stream is closed when the statement ends, so the title is written out by the
    // time this returns.
    void click(const std::string& title) const { std::ofstream(trayDir() / "clicks") << title << "\n"; }

    // Starts the client and waits until its tray is ready.
    int startClient() {
        int pid = sb.startClient();
        EXPECT_TRUE(sb.waitForServing());
        EXPECT_TRUE(waitTrayReady());
        return pid;
    }

    ClientSandbox sb;
};

TEST_F(WindowTest, DefaultSettingsOpenOneWindowWithTheFullCommandLine) {
    int client = startClient();
    ASSERT_TRUE(waitBrowsers(1));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(browserPids().size(), 1u);
    auto args = browserArgs(browserPids()[0]);
    ASSERT_EQ(args.size(), 29u);
    // The page address carries a one-time launch code in its fragment, never the token.
    ASSERT_EQ(sb.apiToken().size(), 64u);
    EXPECT_THAT(args[0], StartsWith("--app=http://127.0.0.1:12345/?app=1#code="));
    EXPECT_EQ(args[0].size(), std::string("--app=http://127.0.0.1:12345/?app=1#code=").size() + 64);
    EXPECT_THAT(args[0], Not(HasSubstr(sb.apiToken())));
    EXPECT_EQ(args[3], "--user-data-dir=" + (sb.appDir() / "ui").string());
    EXPECT_EQ(args[28], "--password-store=basic");
    EXPECT_TRUE(std::filesystem::is_directory(sb.appDir() / "ui"));

    // The tray: icon with six PNG images, tooltip, two items in order.
    JsonMap tray = trayView();
    EXPECT_EQ(tray["tooltip"], "VELMO VPN");
    EXPECT_EQ(tray["icon"]["sizes"], JsonMap::parse("[256,128,64,48,32,16]"));
    EXPECT_EQ(tray["icon"]["png"], true);
    EXPECT_EQ(tray["items"], JsonMap::parse(R"([{"title":"Открыть","tooltip":"Показать окно"},)"
                                            R"({"title":"Выход","tooltip":"Закрыть VPN полностью"}])"));
    EXPECT_TRUE(sb.running(client));
}

TEST_F(WindowTest, StartMinimizedOpensNoWindowUntilShowAndTwoShowsStartOne) {
    writeSettings({.closeToTray = true, .startMinimized = true});
    startClient();
    // That no window opens can only be shown by waiting a while and finding none.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(browserPids().empty());
    {
        // The threads are joined at the end of this block, so both requests have been answered
        // before the starts are counted.
        std::vector<std::jthread> callers;
        for (int i = 0; i < 2; ++i)
            callers.emplace_back([this] {
                auto res = apiClient(sb).Post("/api/show");
                EXPECT_TRUE(res && res->status == 200);
            });
    }
    ASSERT_TRUE(waitBrowsers(1));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(browserPids().size(), 1u);
}

TEST_F(WindowTest, TrayItemsOpenTheWindowAndQuit) {
    writeSettings({.closeToTray = true, .startMinimized = true});
    int client = startClient();
    click("Открыть");
    click("Открыть");
    ASSERT_TRUE(waitBrowsers(1));
    int browser = browserPids()[0];
    click("Выход");
    EXPECT_EQ(sb.waitExit(client), 0);
    EXPECT_TRUE(waitGone(browser));
    // Ended browsers still count here, so one means that the second click opened no further
    // window, and neither did the quit.
    EXPECT_EQ(browserPids().size(), 1u);
}

TEST_F(WindowTest, ClosingTheWindowWithCloseToTrayKeepsTheClient) {
    int client = startClient();
    ASSERT_TRUE(waitBrowsers(1));
    int first = browserPids()[0];
    ASSERT_EQ(::kill(first, SIGTERM), 0);  // the user closes the window
    ASSERT_TRUE(waitGone(first));
    // Gives the client time to notice the lost window and to exit, should it wrongly do so.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sb.running(client));
    // No window is recorded any more: "/api/show" starts a new one.
    ASSERT_TRUE(apiClient(sb).Post("/api/show"));
    ASSERT_TRUE(waitBrowsers(2));

    // The page reports its window closing: the window's process is ended, the client stays.
    int second = browserPids()[1];
    // The same request ends the client when "close to tray" is off; here no settings were written
    // and the default keeps it running.
    auto res = apiClient(sb).Post("/api/win-close");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(waitGone(second));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sb.running(client));
}

TEST_F(WindowTest, ClosingTheWindowWithoutCloseToTrayEndsTheClient) {
    writeSettings({.closeToTray = false});
    int client = startClient();
    ASSERT_TRUE(waitBrowsers(1));
    // Nothing is sent to the client itself: it has to notice that its browser process ended.
    ASSERT_EQ(::kill(browserPids()[0], SIGTERM), 0);
    EXPECT_EQ(sb.waitExit(client), 0);
}

TEST_F(WindowTest, QuitFromSeveralPlacesAtOnceEndsOnceAndCleanly) {
    writeSettings({.closeToTray = false});
    int client = startClient();
    ASSERT_TRUE(waitBrowsers(1));
    int browser = browserPids()[0];
    // A web view host of this user in the same session: ended by the quit.
    sb.writeScript("msedgewebview2", "while :; do sleep 1; done");
    int host = sb.spawn(sb.bin() / "msedgewebview2");
    {
        // With "close to tray" off, each of the three ways asks for the end of the client, and
        // they run at the same time.
        std::vector<std::jthread> callers;
        callers.emplace_back([this] {
            auto res = apiClient(sb).Post("/api/quit");
            EXPECT_TRUE(res && res->status == 200);
        });
        callers.emplace_back([this] {
            auto res = apiClient(sb).Post("/api/win-close");
            EXPECT_TRUE(res && res->status == 200);
        });
        callers.emplace_back([this] { click("Выход"); });
    }
    EXPECT_EQ(sb.waitExit(client), 0);
    EXPECT_TRUE(waitGone(browser));
    // 128 plus the signal number is the shell's way to report death by signal: 128 + 9 = 137, so
    // the host was killed and did not end by itself.
    EXPECT_EQ(sb.waitExit(host, 10s), 128 + SIGKILL);
}

TEST_F(WindowTest, SessionEndRunsTheQuitSequence) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        int client = startClient();
        ASSERT_TRUE(waitBrowsers(1));
        // The directory is emptied after each round, so the last entry belongs to this round's
        // client.
        int browser = browserPids().back();
        ASSERT_EQ(::kill(client, sig), 0);
        EXPECT_EQ(sb.waitExit(client), 0);
        EXPECT_TRUE(waitGone(browser));
        // Old start files would satisfy waitBrowsers(1) in the next round before its browser had
        // started.
        std::filesystem::remove_all(startsDir());
        std::filesystem::create_directories(startsDir());
        // An old view with "ready" true would let the next startClient() return before the new
        // tray is up.
        std::filesystem::remove(trayDir() / "tray.json");
    }
}

TEST_F(WindowTest, QuitCleansTheProfileAndKeepsItsOtherFiles) {
    const auto profile = sb.appDir() / "ui" / "Default";
    std::filesystem::create_directories(profile / "Cache" / "Cache_Data");
    std::ofstream(profile / "Cache" / "Cache_Data" / "f_000001") << "x";
    std::ofstream(profile / "History") << "x";
    std::ofstream(profile / "Cookies") << "x";
    std::ofstream(profile / "Preferences") << "{}";
    // Unlike the cache and history above, this old profile is expected to be gone once the window
    // is up, not only after the quit.
    std::filesystem::create_directories(sb.appDir() / "edge-ui-old" / "Default");
    int client = startClient();
    ASSERT_TRUE(waitBrowsers(1));
    EXPECT_FALSE(std::filesystem::exists(sb.appDir() / "edge-ui-old"));
    // Sent as GET here and as POST in the test above: the route takes both.
    ASSERT_TRUE(apiClient(sb).Get("/api/quit"));
    EXPECT_EQ(sb.waitExit(client), 0);
    EXPECT_FALSE(std::filesystem::exists(profile / "Cache"));
    EXPECT_FALSE(std::filesystem::exists(profile / "History"));
    EXPECT_FALSE(std::filesystem::exists(profile / "Cookies"));
    EXPECT_TRUE(std::filesystem::exists(profile / "Preferences"));
}

TEST_F(WindowTest, BrowserFoundOnPathWhenADisplayIsPresent) {
    sb.env().erase("VELMO_BROWSER");
    // Together with the missing VELMO_BROWSER this makes the client search the PATH; the next test
    // leaves both unset.
    sb.env()["DISPLAY"] = ":97";
    // Edge comes before Chromium; both stand-ins shadow anything installed.
    sb.writeScript("chromium", "exit 9");
    // The recording script takes the Edge name. The chromium script records nothing, so choosing
    // it would make waitBrowsers() time out.
    std::filesystem::rename(sb.bin() / "stand-in-browser", sb.bin() / "microsoft-edge");
    startClient();
    ASSERT_TRUE(waitBrowsers(1));
    EXPECT_EQ(browserArgs(browserPids()[0]).size(), 29u);
}

// Asked for the window while it is open (a tray click, a second launch's show request), the
// client brings that window to the front instead of opening another: on X11 through xdotool.
TEST_F(WindowTest, AnOpenWindowAskedForAgainComesToTheFront) {
    sb.env()["DISPLAY"] = ":97";
    const auto raised = sb.root() / "raised";
    sb.writeScript("xdotool", "printf '%s\\n' \"$*\" >> \"" + raised.string() + "\"");
    startClient();
    ASSERT_TRUE(waitBrowsers(1));
    const int window = browserPids()[0];
    click("Открыть");
    ASSERT_TRUE(apiClient(sb).Post("/api/show"));
    for (int i = 0; i < 500 && slurp(raised).find("\n", slurp(raised).find('\n') + 1) == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    const std::string line = "search --pid " + std::to_string(window) + " --name . windowactivate %@\n";
    EXPECT_EQ(slurp(raised), line + line);
    EXPECT_EQ(browserPids().size(), 1u);  // no second window
}

TEST_F(WindowTest, NoBrowserKeepsTheClientInTheTrayQuietly) {
    sb.env().erase("VELMO_BROWSER");  // and no display: nothing is looked for
    int client = startClient();
    // Only an answer is required here; its status is not checked.
    ASSERT_TRUE(apiClient(sb).Post("/api/show"));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sb.running(client));
    EXPECT_TRUE(browserPids().empty());
    // Not finding a browser must print nothing at all.
    EXPECT_EQ(slurp(sb.output(client)), "");
}

// Another local user reads the window's command line (as any user may) and finds a launch code,
// never the token; the page's one exchange spends the code, so theirs, or any second one, is
// refused.
TEST_F(WindowTest, AnotherUserReadsTheWindowsCommandLineButNeverGetsTheToken) {
    // This browser stays a shell running its own script, so its command line keeps the arguments.
    writeBrowser("sleep 600 & wait $!");
    fs::permissions(sb.root(), fs::perms(0755));
    int client = startClient();
    ASSERT_TRUE(waitBrowsers(1));
    const int browser = browserPids()[0];
    const std::string token = sb.apiToken();
    ASSERT_EQ(token.size(), 64u);
    const std::string cmdline = "/proc/" + std::to_string(browser) + "/cmdline";
    ASSERT_EQ(runAsOtherUser({"grep", "-qa", "#code=", cmdline}), 0) << "the other user cannot read it at all";
    EXPECT_NE(runAsOtherUser({"grep", "-qa", token, cmdline}), 0) << "the token is on the command line";
    const std::string arg = browserArgs(browser).at(0);
    const std::string code = arg.substr(arg.find("#code=") + 6);
    ASSERT_EQ(code.size(), 64u);

    httplib::Client http("127.0.0.1", 12345);
    const std::string body = R"({"code":")" + code + R"("})";
    EXPECT_EQ(http.Get("/api/launch")->status, 405);
    EXPECT_EQ(http.Post("/api/launch", R"({"code":")" + std::string(64, '0') + R"("})", "application/json")->status,
              403);
    auto traded = http.Post("/api/launch", body, "application/json");
    ASSERT_EQ(traded->status, 200);
    EXPECT_EQ(traded->body, R"({"token":")" + token + "\"}\n");
    // Spent: the other user who read it, or anybody else, gets nothing for it.
    auto again = http.Post("/api/launch", body, "application/json");
    EXPECT_EQ(again->status, 403);
    EXPECT_THAT(again->body, Not(HasSubstr(token)));

    httplib::Client withToken = apiClient(sb);
    withToken.Post("/api/shutdown", "", "text/plain");
    EXPECT_EQ(sb.waitExit(client, 20s), 0);
}

}  // namespace
}  // namespace velmo::testing
