// The real client keeping its desktop settings as on a Linux desktop (no registry file): the
// start-up log says how the proxy is reached, and "run at start-up" is the XDG autostart entry.

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/linux/autostart_entry.h"
#include "platform/linux/desktop_proxy.h"
#include "tests/doubles/client_sandbox.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A desktop whose proxy settings the client does not know.
constexpr const char* kUnknownDesktop = "VelmoTestDesktop";

class LinuxDesktopSettings : public ::testing::Test {
protected:
    void SetUp() override { sb.useLinuxDesktop(kUnknownDesktop); }

    void start() {
        sb.startClient();
        ASSERT_TRUE(sb.waitForServing());
        useRunToken(http, sb);
    }
    int postSettings(const std::string& body, std::string* reply = nullptr) {
        auto res = http.Post("/api/settings", body, "application/json");
        if (!res) return -1;
        if (reply) *reply = res->body;
        return res->status;
    }
    fs::path entry() const { return sb.configHome() / "autostart" / "velmo-vpn.desktop"; }

    ClientSandbox sb;
    httplib::Client http = apiClient(sb);
};

TEST_F(LinuxDesktopSettings, StartUpLogSaysOnceHowTheProxyIsReached) {
    const std::string note = chooseDesktopProxy(kUnknownDesktop).note;
    ASSERT_FALSE(note.empty());
    start();
    auto log = sb.logMessages();
    EXPECT_EQ(std::count(log.begin(), log.end(), note), 1) << ::testing::PrintToString(log);
    // Among the start order: after the start, before the server.
    const auto at = std::find(log.begin(), log.end(), note);
    const auto server =
        std::find_if(log.begin(), log.end(), [](const std::string& m) { return m.starts_with("HTTP listening"); });
    EXPECT_LT(at, server);
    EXPECT_FALSE(fs::exists(sb.registryFile()));
}

TEST_F(LinuxDesktopSettings, RunAtStartUpWritesThenRemovesTheAutostartEntry) {
    start();
    ASSERT_EQ(postSettings(R"({"runAtStartup":true})"), 200);
    auto exec = desktopExecValue(fs::canonical(VELMO_BINARY));
    ASSERT_TRUE(exec);
    const std::string text = slurp(entry());
    EXPECT_THAT(text, ::testing::StartsWith("[Desktop Entry]\n"));
    EXPECT_THAT(text, HasSubstr("\nExec=" + *exec + "\n"));
    EXPECT_THAT(text, HasSubstr("\nX-GNOME-Autostart-enabled=true\n"));
    struct stat st {};
    ASSERT_EQ(::lstat(entry().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    ASSERT_EQ(postSettings(R"({"runAtStartup":false})"), 200);
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry())));
    ASSERT_EQ(postSettings(R"({"runAtStartup":false})"), 200);  // already gone: fine
    EXPECT_FALSE(fs::exists(sb.registryFile()));
}

// An autostart folder that is a file: the save answers 500 with the reason, after memory and
// settings.json took the new record, like any failed save; the client goes on serving.
TEST_F(LinuxDesktopSettings, AnAutostartFolderThatIsAFileFailsTheSaveClearly) {
    std::ofstream(sb.configHome() / "autostart") << "a file";
    start();
    std::string reply;
    EXPECT_EQ(postSettings(R"({"runAtStartup":true,"locale":"en"})", &reply), 500);
    EXPECT_THAT(reply, HasSubstr("autostart folder"));
    EXPECT_THAT(reply, HasSubstr("is not a folder"));
    EXPECT_THAT(http.Get("/api/settings")->body, HasSubstr(R"("runAtStartup":true)"));
    EXPECT_THAT(slurp(sb.appDir() / "settings.json"), HasSubstr(R"("locale": "en")"));
    EXPECT_EQ(slurp(sb.configHome() / "autostart"), "a file");
    EXPECT_EQ(postSettings(R"({"runAtStartup":false})"), 200);
}

}  // namespace
}  // namespace velmo::testing
