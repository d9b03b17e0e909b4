/*
 * Runs AppWindow against a shell script that stands in for the browser, and checks how a window is
 * started, watched, ended and cleaned up after. Each script start leaves a file in "starts", named
 * by its process id and holding its arguments, so a test can inspect the command line and also
 * kill that process. The hooks lead back to the fixture's fields: a test steers the window through
 * browsers and closeToTray and reads the outcome from quits and treeKills. Starts and ends happen
 * in another process, so tests poll for them and call waitIdle before they read quits.
 */
#include "ui/app_window.h"

#include <atomic>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/quit_sequence.h"
#include "tests/doubles/temp_dir.h"
#include "tests/doubles/eventually.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

class AppWindowTest : public ::testing::Test {
protected:
    // "$$" is the shell's process id, and exec puts sleep in the shell's place under the same id.
    // The file name thus stays the pid of the running browser.
    AppWindowTest() {
        std::filesystem::create_directories(dir / "bin");
        // The stand-in browser: records its arguments, one file per start, and waits.
        writeProgram("browser", "printf '%s\\n' \"$@\" > \"" + (dir / "starts").string() + "/$$\"\nexec sleep 60\n");
        std::filesystem::create_directories(dir / "starts");
    }

    void writeProgram(const std::string& name, const std::string& body) {
        auto p = dir / "bin" / name;
        // The temporary stream is closed at the end of this statement, so the script is complete
        // before it can be run; Linux refuses to execute a file still open for writing.
        std::ofstream(p) << "#!/bin/sh\n" << body;
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }

    // The hooks read the fields when called, not when the window is built, so a test can change
    // browsers or closeToTray under an existing window.
    AppWindow::Hooks hooks() {
        return {
            .browsers = [this] { return browsers; },
            .listenAddress = [] { return std::string("127.0.0.1:12347"); },
            .launchCode = [] { return std::string(64, 'c'); },
            .closeToTray = [this] { return closeToTray.load(); },
            .requestQuit = [this] { ++quits; },
            .killTree = [this](int pid) {
                // Counted and then really carried out, so a test sees that the hook was used and
                // the process ends as well.
                ++treeKills;
                killTree(*platform, pid);
            },
        };
    }

    // Gives one argument list per recorded start. Directory order is unspecified, so the lists
    // need not come in the order of the starts.
    std::vector<std::vector<std::string>> starts() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& e : std::filesystem::directory_iterator(dir / "starts")) {
            std::ifstream in(e.path());
            std::vector<std::string> args;
            for (std::string line; std::getline(in, line);) args.push_back(line);
            out.push_back(args);
        }
        return out;
    }

    // Waits until `n` browsers have recorded their start (the script writes right after exec).
    bool waitStarts(size_t n) {
        // The shell creates the file before printf fills it, so a file may exist with no arguments
        // yet; the count alone would be too early a signal.
        return testing::eventually([&] { return starts().size() >= n && !starts().back().empty(); });
    }

    testing::TempDir dir;
    AppDir appDir{dir / "app"};
    std::unique_ptr<Platform> platform = makePosixPlatform({dir / "registry.json"});
    // The first candidate does not exist, so by default every start has to pass over it to reach
    // the script.
    std::vector<std::filesystem::path> browsers{dir / "missing-browser", dir / "bin" / "browser"};
    std::atomic<bool> closeToTray{true};
    std::atomic<int> quits{0};
    std::atomic<int> treeKills{0};
};

TEST(AppWindowArguments, TwentyNineInOrderWithPageFirstAndProfileFourth) {
    const std::string code(64, 'a');
    auto args = AppWindow::browserArguments(AppWindow::pageAddress("127.0.0.1:12345", code), "/data/velmo-vpn/ui");
    // Stops the test on a wrong count, since the checks below index up to 28.
    ASSERT_EQ(args.size(), 29u);
    // The code stands behind "#", in the fragment, which a browser does not send to the server
    // with its request.
    EXPECT_EQ(args[0], "--app=http://127.0.0.1:12345/?app=1#code=" + code);
    EXPECT_EQ(args[1], "--window-size=420,780");
    EXPECT_EQ(args[3], "--user-data-dir=/data/velmo-vpn/ui");
    EXPECT_EQ(args[8], "--disable-features=msEdgeSidebarV2,msEdgeWorkspaces");
    EXPECT_EQ(args[21], "--disable-features=msEdgeReadingView,Translate,AutofillAssistant");
    EXPECT_EQ(args[28], "--password-store=basic");
    EXPECT_EQ(AppWindow::junkTrees().size(), 15u);
    EXPECT_EQ(AppWindow::junkFiles().size(), 17u);
}

TEST_F(AppWindowTest, StartsTheFirstBrowserThatExistsAndWatchesItsEnd) {
    AppWindow window(*platform, appDir, hooks());
    window.runUIWindow();
    ASSERT_TRUE(window.isUIAlive());
    ASSERT_TRUE(waitStarts(1));
    auto args = starts().at(0);
    ASSERT_EQ(args.size(), 29u);
    EXPECT_EQ(args[3], "--user-data-dir=" + (dir / "app" / "ui").string());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "app" / "ui"));

    // The window closes by itself with CloseToTray on: no window, no quit.
    const int pid = std::stoi(std::filesystem::directory_iterator(dir / "starts")->path().filename().string());
    // Killed directly and not through closeUIWindow, so treeKills stays at 0 and the 1 expected
    // further down belongs to the second window alone.
    killPID(*platform, pid);
    EXPECT_TRUE(testing::eventually([&] { return !window.isUIAlive(); }));
    // The window may already count as gone while its end is still being handled; without this wait
    // the zero could be read too early to mean anything.
    window.waitIdle();
    EXPECT_EQ(quits.load(), 0);

    // With CloseToTray off the next window's end asks for the quit.
    closeToTray = false;
    window.runUIWindow();
    ASSERT_TRUE(window.isUIAlive());
    ASSERT_TRUE(waitStarts(2));
    window.closeUIWindow();
    EXPECT_FALSE(window.isUIAlive());
    EXPECT_EQ(treeKills.load(), 1);
    window.waitIdle();
    EXPECT_EQ(quits.load(), 1);
}

TEST_F(AppWindowTest, ConcurrentOpensStartOneBrowser) {
    AppWindow window(*platform, appDir, hooks());
    std::vector<std::jthread> callers;
    for (int i = 0; i < 8; ++i) callers.emplace_back([&] { window.openUI(); });
    // Destroying a jthread joins it, so all eight openUI calls have returned after this line.
    callers.clear();
    ASSERT_TRUE(testing::eventually([&] { return window.isUIAlive(); }));
    ASSERT_TRUE(waitStarts(1));
    for (int i = 0; i < 8; ++i) window.openUI();
    // Gives a second browser, if one was wrongly started, time to write its file. Sixteen calls in
    // all must leave one start.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(starts().size(), 1u);
}

TEST_F(AppWindowTest, NoBrowserMeansNoWindowAndNoQuit) {
    browsers = {dir / "missing-browser"};
    AppWindow window(*platform, appDir, hooks());
    window.runUIWindow();
    EXPECT_FALSE(window.isUIAlive());
    // A browser that cannot be started (not executable) is passed over the same way.
    std::ofstream(dir / "not-a-program") << "x";
    // This file exists, so it passes a test for existence, but it has no execute permission and
    // fails only when started.
    browsers = {dir / "not-a-program"};
    window.runUIWindow();
    EXPECT_FALSE(window.isUIAlive());
    window.waitIdle();
    EXPECT_EQ(quits.load(), 0);
}

TEST_F(AppWindowTest, BrowserThatEndsAtOnceLeavesNoWindow) {
    // Replaces the fixture's script with one that records nothing, so waitStarts cannot be used
    // here and waitIdle is the only thing to wait on.
    writeProgram("browser", "exit 3\n");
    AppWindow window(*platform, appDir, hooks());
    window.runUIWindow();
    window.waitIdle();
    EXPECT_FALSE(window.isUIAlive());
    EXPECT_EQ(quits.load(), 0);  // CloseToTray is on
}

TEST_F(AppWindowTest, OldProfileDirectoriesAreRemoved) {
    std::filesystem::create_directories(dir / "app" / "edge-ui-1234" / "Default");
    // The bare prefix with nothing after it is not an old profile and has to stay, as does the
    // plain file below that carries the prefix.
    std::filesystem::create_directories(dir / "app" / "edge-ui-");
    std::ofstream(dir / "app" / "edge-ui-file") << "keep";
    std::filesystem::create_directories(dir / "elsewhere");
    std::ofstream(dir / "elsewhere" / "precious") << "keep";
    // The name fits the pattern but leads outside the app directory; following it while deleting
    // would take "precious" along.
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "app" / "edge-ui-link");
    AppWindow window(*platform, appDir, hooks());
    window.runUIWindow();
    EXPECT_FALSE(std::filesystem::exists(dir / "app" / "edge-ui-1234"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "app" / "edge-ui-"));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "app" / "edge-ui-file"));
    EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere" / "precious"));
}

TEST_F(AppWindowTest, CleanUpRemovesTheListsAndKeepsTheRest) {
    const auto profile = dir / "app" / "ui" / "Default";
    std::filesystem::create_directories(profile / "Cache" / "Cache_Data");
    std::ofstream(profile / "Cache" / "Cache_Data" / "data_0") << "x";
    // Only the outer name is checked later, so the whole "Service Worker" tree has to go, not just
    // the cache in it.
    std::filesystem::create_directories(profile / "Service Worker" / "CacheStorage");
    std::ofstream(profile / "CrashpadMetrics-active.pma") << "x";  // a tree-list name that is a file
    for (const char* f : {"History", "Cookies", "Cookies-journal", "Web Data"}) std::ofstream(profile / f) << "x";
    std::ofstream(profile / "Preferences") << "{}";
    std::ofstream(profile / "Local State") << "{}";
    AppWindow window(*platform, appDir, hooks());
    window.cleanEdgeJunk();
    for (const char* gone : {"Cache", "Service Worker", "CrashpadMetrics-active.pma", "History", "Cookies",
                             "Cookies-journal", "Web Data"})
        EXPECT_FALSE(std::filesystem::exists(profile / gone)) << gone;
    EXPECT_TRUE(std::filesystem::exists(profile / "Preferences"));
    EXPECT_TRUE(std::filesystem::exists(profile / "Local State"));
    // A missing profile is no error.
    std::filesystem::remove_all(dir / "app" / "ui");
    // There is nothing to compare afterwards: the call only has to return without throwing.
    window.cleanEdgeJunk();
}

// The user's own browser profile linked in as "ui" or "ui/Default": the quit's clean-up goes
// through no link on the way, so nothing in the profile the link leads to is deleted.
TEST_F(AppWindowTest, CleanUpNeverDeletesThroughALinkOnTheWay) {
    namespace fs = std::filesystem;
    const fs::path theirs = dir / "their-profile";
    // Most of these names are deleted from a real profile in the test above, so their survival
    // here is down to the link.
    const std::vector<std::string> kept = {"History", "Cookies", "Login Data", "Web Data", "Cache/data_0"};
    struct Case {
        const char* what;
        fs::path link;    // what is made a link in the app data directory
        fs::path target;  // where it leads
    };
    // In the first case "ui" itself is the link and "Default" is found behind it; in the second
    // "ui" is a real directory and only "Default" is a link. Both paths end in the same foreign
    // profile.
    const std::vector<Case> cases = {
        {"ui", dir / "app" / "ui", theirs},
        {"ui/Default", dir / "app" / "ui" / "Default", theirs / "Default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all deletes a link itself and not what it leads to, so the foreign profile needs
        // its own removal before each case builds it afresh.
        fs::remove_all(dir / "app" / "ui");
        fs::remove_all(theirs);
        const fs::path profile = theirs / "Default";
        fs::create_directories(profile / "Cache");
        for (const auto& f : kept) std::ofstream(profile / f) << "x";
        fs::create_directories(c.link.parent_path());
        fs::create_directory_symlink(c.target, c.link);
        AppWindow window(*platform, appDir, hooks());
        window.cleanEdgeJunk();
        for (const auto& f : kept) EXPECT_TRUE(fs::exists(profile / f)) << f;
    }
}

}  // namespace
}  // namespace velmo
