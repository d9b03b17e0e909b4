// The app data directory belongs to the user alone: after a start, a connect, a disconnect and
// the saves the page makes, the directory is 0700, every file in it 0600 and the engine copy
// 0700, and another local user can neither list the directory nor read a file in it, even
// when the directories above it are open to all.

#include <signal.h>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "tests/doubles/engine_double.h"
#include "tests/doubles/client_sandbox.h"
#include "tests/doubles/processes.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kServicePort = 18191;

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
}

std::string status(httplib::Client& http) {
    auto r = http.Get("/api/status");
    if (!r || r->status != 200) return {};
    auto j = readJson(r->body);
    return j ? j->value("status", "") : std::string();
}

bool waitStatus(httplib::Client& http, const std::string& word) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
        if (status(http) == word) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(PrivateFiles, AppDirAndEveryFileInItAreTheUsersAlone) {
    ClientSandbox sb;
    ASSERT_GT(startStandInService(sb, kServicePort), 0);
    for (const char* ip : {"VELMO_IP_SERVICE1", "VELMO_IP_SERVICE2", "VELMO_IP_SERVICE3"})
        sb.env()[ip] = "http://127.0.0.1:1";
    sb.env()["VELMO_ENGINE"] = velmo::testing::kEngineDouble.string();
    // An older copy left the directory open to all, and the folders above it are open as well,
    // so only the modes the client gives stand between another user and the files.
    fs::create_directories(sb.appDir());
    for (const fs::path& open : {sb.root(), sb.appData(), sb.appDir()}) fs::permissions(open, fs::perms(0755));

    const int client = sb.startClient();
    ASSERT_TRUE(sb.waitForServing());
    httplib::Client http = apiClient(sb);
    ASSERT_EQ(http.Post("/api/settings", R"({"autoConnect":false})", "application/json")->status, 200);
    ASSERT_EQ(http.Post("/api/domain-tunnel", R"({"enabled":[]})", "application/json")->status, 200);
    ASSERT_EQ(http.Post("/api/connect", "", "text/plain")->status, 202);
    ASSERT_TRUE(waitStatus(http, "connected"));
    std::this_thread::sleep_for(6s);  // a session shorter than 5 s is not recorded
    ASSERT_EQ(http.Post("/api/disconnect", "", "text/plain")->status, 202);
    ASSERT_TRUE(waitStatus(http, "disconnected"));
    for (auto end = std::chrono::steady_clock::now() + 10s;
         !fs::exists(sb.appDir() / "sessions.json") && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);

    EXPECT_EQ(modeOf(sb.appDir()), 0700u);
    const std::vector<std::string> expected = {"port",          "api-token",          "settings.json",  "device_id",
                                               "tokens.json",   "config.json",        "config.version", "vpn.log",
                                               "sessions.json", "domain_tunnel.json", "sing-box.exe"};
    for (const auto& name : expected) EXPECT_TRUE(fs::exists(sb.appDir() / name)) << name << " was never written";
    for (const auto& entry : fs::directory_iterator(sb.appDir())) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(modeOf(entry.path()), name == "sing-box.exe" ? 0700u : 0600u) << name;
    }

    // Another user, with the folders above open to them: nothing listed, nothing read.
    EXPECT_NE(runAsOtherUser({"ls", sb.appDir().string()}), 0);
    for (const auto& name : {"config.json", "sessions.json", "vpn.log", "port", "tokens.json"})
        EXPECT_NE(runAsOtherUser({"cat", (sb.appDir() / name).string()}), 0) << name;
    // The same user still can (the second user check is not failing for another reason).
    EXPECT_EQ(runAsOtherUser({"ls", sb.appData().string()}), 0);

    http.Post("/api/shutdown", "", "text/plain");
    EXPECT_EQ(sb.waitExit(client, 20s), 0);
}

}  // namespace
}  // namespace velmo::testing
