// The app window in Debian's real Chromium, headless: the client starts it with its own
// arguments (a wrapper adds only what a headless run as root needs, and a debugging port to
// look at the loaded page through) and ends it, with everything it started, on quit.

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

using namespace std::chrono_literals;

constexpr int kDebugPort = 9333;

TEST(ChromiumWindow, LoadsThePageAndLeavesNothingBehind) {
    const std::filesystem::path chromium = "/usr/bin/chromium";
    if (!std::filesystem::exists(chromium)) GTEST_SKIP() << "Chromium is not installed (scripts/setup.sh installs it)";
    ClientSandbox sb;
    sb.writeScript("headless-chromium", "exec " + chromium.string() +
                                            " --headless=new --no-sandbox --disable-gpu --disable-dev-shm-usage"
                                            " --remote-debugging-port=" +
                                            std::to_string(kDebugPort) + " \"$@\"");
    sb.env()["VELMO_BROWSER"] = (sb.bin() / "headless-chromium").string();
    const std::string profile = (sb.appDir() / "ui").string();

    int client = sb.startClient();
    ASSERT_TRUE(sb.waitForServing());

    // The page shows up among the browser's targets once it has loaded.
    httplib::Client devtools("127.0.0.1", kDebugPort);
    devtools.set_connection_timeout(1);
    bool loaded = false;
    std::string targets;
    for (int i = 0; i < 600 && !loaded; ++i) {
        if (auto res = devtools.Get("/json/list"); res && res->status == 200) {
            targets = res->body;
            auto list = readJson(targets);
            if (list && list->is_array())
                for (const auto& t : *list)
                    loaded = loaded ||
                             (t.value("url", "") == "http://127.0.0.1:12345/?app=1" && t.value("title", "") == "VELMO");
        }
        if (!loaded) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(loaded) << targets;
    EXPECT_TRUE(std::filesystem::is_directory(sb.appDir() / "ui" / "Default"));
    EXPECT_FALSE(processesMentioning(profile).empty());

    ASSERT_TRUE(apiClient(sb).Post("/api/quit"));
    EXPECT_EQ(sb.waitExit(client), 0);
    // Helpers outside the browser's process group (the crash handler) end on their own once
    // the browser is gone.
    std::vector<RunningProcess> left;
    for (int i = 0; i < 500; ++i) {
        left = processesMentioning(profile);
        if (left.empty()) break;
        std::this_thread::sleep_for(20ms);
    }
    for (const auto& p : left) ::kill(p.pid, SIGKILL);
    EXPECT_TRUE(left.empty()) << left.size() << " browser processes left";
    for (const char* gone : {"History", "Cookies", "Cache"})
        EXPECT_FALSE(std::filesystem::exists(sb.appDir() / "ui" / "Default" / gone)) << gone;
}

}  // namespace
}  // namespace velmo::testing
