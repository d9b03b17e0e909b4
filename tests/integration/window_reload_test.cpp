// A reload of the page is not a close of its window: the page's unload signal followed at once
// by a new load of the page leaves the client running even with "close to tray" off; the same
// signal with nothing after it still ends the client.

#include <fstream>

#include <gtest/gtest.h>

#include "tests/doubles/client_sandbox.h"
#include "tests/doubles/raw_http.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;

int statusOf(const std::string& bytes) {
    RawClient client(kClientPort);
    client.send(bytes);
    auto reply = client.read(10s);
    return reply ? reply->status : -1;
}

TEST(WindowReload, AReloadLeavesTheClientRunningAndAClosedWindowStillEndsIt) {
    ClientSandbox sb;
    sb.writeSettings(R"({"closeToTray":false})");  // a closed window ends the client
    const int pid = sb.startClient();
    ASSERT_TRUE(sb.waitForServing());
    const std::string token = sb.apiToken();
    // What the page sends when it unloads: a beacon with the token in its address.
    const std::string beacon = rawRequest("POST", "/api/win-close?token=" + token, kClientPort, "",
                                          "Origin: http://127.0.0.1:12345\r\nContent-Length: 0\r\n");
    // The reloaded page: its address, or its first request.
    for (const std::string& load :
         {rawRequest("GET", "/?app=1", kClientPort, ""), rawRequest("GET", "/api/status", kClientPort, token)}) {
        ASSERT_EQ(statusOf(beacon), 200);
        ASSERT_EQ(statusOf(load), 200);
        // Well past the grace, the client still serves.
        EXPECT_FALSE(sb.waitExit(pid, 4s).has_value()) << load;
        ASSERT_EQ(statusOf(rawRequest("GET", "/api/info", kClientPort, token)), 200);
    }
    // The window closed for good: no load follows the signal.
    ASSERT_EQ(statusOf(beacon), 200);
    EXPECT_EQ(sb.waitExit(pid), 0);
}

}  // namespace
}  // namespace velmo::testing
