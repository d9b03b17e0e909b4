// A temporary directory shared by every user (/tmp, sticky and open to all) and another local
// user who plants things in it before the client starts: FIFOs and files at the start-up log's
// and the lock's old names, a directory or a link at the name of the client's own folder. The
// client keeps its start-up log and its lock in a folder only this user can enter, never waits
// on a FIFO, and refuses to start, naming the folder, when that folder is not its own.

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/doubles/client_sandbox.h"
#include "tests/doubles/processes.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class SharedTemp : public ::testing::Test {
protected:
    void SetUp() override {
        // No session runtime folder: the client makes its own in the shared temporary one.
        sb.env().erase("XDG_RUNTIME_DIR");
        for (const fs::path& open : {sb.root()}) fs::permissions(open, fs::perms(0755));
        fs::permissions(sb.tmp(), fs::perms(01777));
        for (const auto& name : {"DISPLAY", "WAYLAND_DISPLAY"}) sb.env().erase(name);
    }
    fs::path ownDir() const { return sb.tmp() / ("velmo-vpn-" + std::to_string(::geteuid())); }
    // True once the client answers on its page address.
    bool serves(int client) {
        for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
            if (!sb.running(client)) return false;
            httplib::Client http("127.0.0.1", 12345);
            http.set_connection_timeout(1s);
            if (auto r = http.Get("/"); r && r->status == 200) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    static bool isFifo(const fs::path& p) { return fs::symlink_status(p).type() == fs::file_type::fifo; }

    ClientSandbox sb;
};

TEST_F(SharedTemp, PlantedFifosAndFilesAtTheOldNamesAreNeitherWaitedOnNorWritten) {
    const fs::path log = sb.tmp() / "vmvpn-debug.log";
    const fs::path lock = sb.tmp() / "velmo-mutex-Global_VelmoVPN_Mutex_v8.lock";
    ASSERT_EQ(runAsOtherUser({"mkfifo", "-m", "666", log.string()}), 0);
    ASSERT_EQ(runAsOtherUser({"sh", "-c", "umask 0; : > '" + lock.string() + "'"}), 0);

    const int client = sb.startClient();
    ASSERT_TRUE(serves(client)) << slurp(sb.output(client));
    EXPECT_TRUE(isFifo(log));
    EXPECT_EQ(fs::file_size(lock), 0u);
    // The log and the lock are in the client's own folder, which nobody else can enter.
    struct stat st {};
    ASSERT_EQ(::lstat(ownDir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_THAT(slurp(ownDir() / "vmvpn-debug.log"), HasSubstr("HTTP server started on 127.0.0.1:12345"));
    EXPECT_TRUE(fs::exists(ownDir() / "velmo-mutex-Global_VelmoVPN_Mutex_v8.lock"));
    EXPECT_NE(runAsOtherUser({"ls", ownDir().string()}), 0);

    httplib::Client http = apiClient(sb);
    http.Post("/api/shutdown", "", "text/plain");
    EXPECT_EQ(sb.waitExit(client, 20s), 0);
}

TEST_F(SharedTemp, AFolderOfAnotherUserAtTheOwnFoldersNameIsRefusedWithTheCause) {
    struct Case {
        const char* what;
        std::vector<std::string> plant;  // run as the other user
        const char* cause;
    };
    const fs::path elsewhere = sb.tmp() / "theirs";
    const std::vector<Case> cases = {
        {"their directory", {"mkdir", "-m", "777", ownDir().string()}, "another user"},
        {"their link",
         {"sh", "-c",
          "mkdir -m 777 '" + elsewhere.string() + "' && ln -s '" + elsewhere.string() + "' '" + ownDir().string() +
              "'"},
         "a link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(ownDir(), ec);
        fs::remove_all(elsewhere, ec);
        ASSERT_EQ(runAsOtherUser(c.plant), 0);
        const int client = sb.startClient();
        EXPECT_EQ(sb.waitExit(client, 30s), 1);
        const std::string output = slurp(sb.output(client));
        EXPECT_THAT(output, HasSubstr(ownDir().string()));
        EXPECT_THAT(output, HasSubstr(c.cause));
        EXPECT_FALSE(fs::exists(sb.appDir() / "port")) << "the client went on to serve";
        EXPECT_TRUE(fs::is_empty(elsewhere, ec) || !fs::exists(elsewhere)) << "wrote into their folder";
    }
}

}  // namespace
}  // namespace velmo::testing
