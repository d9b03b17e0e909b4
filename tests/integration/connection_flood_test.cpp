// Another local user floods the client's API with connections before any token is shown: idle
// ones, and ones that ask for the page and never read it, more than the usual soft descriptor
// limit allows. The client raises that limit, caps the connections nobody has shown the token
// on, and serves the page from one shared copy, so the user's own requests with the token keep
// being answered and the client's memory stays where it was.

#include <signal.h>
#include <sys/resource.h>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/doubles/client_sandbox.h"
#include "tests/doubles/processes.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFlood = fs::path(VELMO_DOUBLES_DIR) / "velmo-connection-flood";

long residentKb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST(ConnectionFlood, AnotherUsersConnectionsLeaveTheTokenHolderServedAndMemoryFlat) {
    ClientSandbox sb;
    // The client inherits the usual soft limit of 1,024 descriptors.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit usual = saved;
    usual.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
    const int client = sb.startClient();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(sb.waitForServing());
    httplib::Client http = apiClient(sb);
    ASSERT_EQ(http.Get("/api/status")->status, 200);
    const long before = residentKb(client);

    struct Case {
        const char* mode;
        int connections;
    };
    for (const Case& c : {Case{"idle", 1500}, Case{"page", 3000}}) {
        SCOPED_TRACE(c.mode);
        const std::string output = std::string("flood-") + c.mode + ".txt";
        const int flood =
            sb.spawn("/usr/bin/setpriv",
                     {"--reuid=" + std::to_string(kOtherUid), "--regid=" + std::to_string(kOtherGid), "--clear-groups",
                      "--", kFlood.string(), "12345", std::to_string(c.connections), c.mode},
                     {}, output);
        bool ready = false;
        for (int i = 0; i < 1500 && !ready; ++i) {
            ready = slurp(sb.root() / output).find("ready") != std::string::npos;
            if (!ready) std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(ready) << slurp(sb.root() / output);
        // While it holds them: every request with the token, each on a new connection, is served.
        int served = 0;
        for (int i = 0; i < 20; ++i) {
            auto r = http.Get("/api/status");
            served += r && r->status == 200;
        }
        EXPECT_EQ(served, 20);
        // The page, asked for thousands of times and never read, is not held once per request.
        EXPECT_LT(residentKb(client) - before, 64 * 1024) << "kB resident before: " << before;
        ::kill(flood, SIGKILL);
        sb.waitExit(flood, 10s);
    }
    EXPECT_TRUE(sb.running(client));
    http.Post("/api/shutdown", "", "text/plain");
    EXPECT_EQ(sb.waitExit(client, 20s), 0);
}

}  // namespace
}  // namespace velmo::testing
