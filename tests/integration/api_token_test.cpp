// The local API answers only whoever holds this run's token: every route but the page refuses a
// request without it before reading the body, the window-close beacon may carry it in its query,
// a second copy still takes over with the token its predecessor saved, and the token shows up in
// no log, no reply and no other file.

#include <sys/stat.h>

#include <csignal>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "tests/doubles/client_sandbox.h"
#include "tests/doubles/raw_http.h"

namespace velmo::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr int kTokenServicePort = 18184;

// Every route of the API but the page.
const std::vector<std::string> kRoutes = {
    "/api/status",    "/api/connect",        "/api/disconnect",  "/api/log",      "/api/show",
    "/api/quit",      "/api/win-close",      "/api/settings",    "/api/shutdown", "/api/info",
    "/api/open-data", "/api/open-url",       "/api/ip",          "/api/masks",    "/api/mask",
    "/api/protocol",  "/api/services-check", "/api/server-ping", "/api/server",   "/api/subscription",
    "/api/link-code", "/api/servers",        "/api/mtproto",     "/api/support",  "/api/traffic",
    "/api/stats",     "/api/diagnostics",    "/api/updates",     "/api/latency",  "/api/domain-tunnel",
};

bool isLowerHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

// Sends `bytes` on a connection of its own; the reply, and whether the server then closed.
std::pair<std::optional<RawReply>, bool> exchange(const std::string& bytes) {
    RawClient client(kClientPort);
    client.send(bytes);
    auto reply = client.read(10s);
    const bool closed = reply && client.closedByServer(10s);
    return {reply, closed};
}

// Sends `bytes` on a connection of its own; the reply alone, for requests the server answers
// and then keeps the connection for the next one.
std::optional<RawReply> ask(const std::string& bytes) {
    RawClient client(kClientPort);
    client.send(bytes);
    return client.read(10s);
}

// A second copy that takes over from the first: a running copy of the same version that answers
// would only be asked to show its window, so the first is held stopped until the second has
// given up on that and sent its shutdown request, then let go to read it.
int takeOver(ClientSandbox& sb, int first) {
    ::kill(first, SIGSTOP);
    const int second = sb.startClient();
    EXPECT_TRUE(sb.waitForLog("second instance — shutting down old"));
    ::kill(first, SIGCONT);
    return second;
}

TEST(ApiToken, EveryRouteRefusesAnyButThisRunsTokenBeforeReadingTheBody) {
    ClientSandbox sb;
    const int first = sb.startClient();
    ASSERT_TRUE(sb.waitForServing());
    const std::string earlier = sb.apiToken();
    // A second copy asks the first to quit with the first one's token, which it obeys (exit code
    // 0: not ended by name), then saves a token of its own.
    const int pid = takeOver(sb, first);
    ASSERT_TRUE(sb.waitForServing());
    EXPECT_EQ(sb.waitExit(first), 0);
    const std::string token = sb.apiToken();
    ASSERT_EQ(token.size(), 64u);
    EXPECT_TRUE(isLowerHex(token)) << token;
    EXPECT_NE(token, earlier);
    struct stat st {};
    ASSERT_EQ(::stat((sb.appDir() / "api-token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The rules themselves are a table in the gate's unit test; here, over real sockets, every
    // route of the real client refuses a request without the token, and one route each of the
    // other ways to get it wrong. A body is announced but never sent: the refusal must not wait
    // for it, and the connection ends after it.
    std::string wrong = token;
    wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
    struct Case {
        std::string route;
        const char* name;
        std::string headers;  // header lines
        std::string query;
    };
    std::vector<Case> cases;
    for (const std::string& route : kRoutes) cases.push_back({route, "missing", "", ""});
    cases.push_back({"/api/settings", "wrong", "X-Velmo-Token: " + wrong + "\r\n", ""});
    cases.push_back({"/api/connect", "other run", "X-Velmo-Token: " + earlier + "\r\n", ""});
    cases.push_back({"/api/quit", "twice", "X-Velmo-Token: " + token + "\r\nX-Velmo-Token: " + token + "\r\n", ""});
    // The query form is for the window-close beacon alone.
    cases.push_back({"/api/shutdown", "query elsewhere", "", "?token=" + token});
    for (const Case& c : cases) {
        const std::string bytes = rawRequest("POST", c.route + c.query, kClientPort, "",
                                             c.headers + "Content-Type: application/json\r\nContent-Length: 20\r\n");
        auto [reply, closed] = exchange(bytes);
        ASSERT_TRUE(reply) << c.route << " " << c.name;
        EXPECT_EQ(reply->status, 403) << c.route << " " << c.name;
        EXPECT_EQ(reply->body, "forbidden\n") << c.route << " " << c.name;
        EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_TRUE(closed) << c.route << " " << c.name;
        EXPECT_THAT(reply->head + reply->body, ::testing::Not(HasSubstr(token)));
    }
    // Nothing of all that was done: the client runs, nothing was saved, no engine was started.
    EXPECT_TRUE(sb.running(pid));
    EXPECT_FALSE(std::filesystem::exists(sb.appDir() / "settings.json"));
    EXPECT_FALSE(std::filesystem::exists(sb.appDir() / "config.json"));

    // The page itself stays open, and so does every path that serves it.
    for (const char* path : {"/", "/?app=1", "/api/status/", "/nowhere"}) {
        auto page = ask(rawRequest("GET", path, kClientPort, ""));
        ASSERT_TRUE(page) << path;
        EXPECT_EQ(page->status, 200) << path;
        EXPECT_THAT(page->body, HasSubstr("id=\"aboutVer\">" VELMO_VERSION)) << path;
        EXPECT_THAT(page->head + page->body, ::testing::Not(HasSubstr(token)));
    }
    // With the token, the same requests are served.
    auto status = ask(rawRequest("GET", "/api/status", kClientPort, token));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_THAT(status->body, HasSubstr("\"status\":\"disconnected\""));
    auto saved = ask(rawRequest("POST", "/api/settings", kClientPort, token,
                                "Content-Type: application/json\r\nContent-Length: 15\r\n", R"({"locale":"en"})"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 200);
    EXPECT_TRUE(std::filesystem::exists(sb.appDir() / "settings.json"));
    EXPECT_TRUE(sb.running(pid));
}

TEST(ApiToken, TheWindowCloseBeaconCarriesTheTokenInItsQuery) {
    ClientSandbox sb;
    sb.writeSettings(R"({"closeToTray":false})");  // a closed window ends the client
    const int pid = sb.startClient();
    ASSERT_TRUE(sb.waitForServing());
    const std::string token = sb.apiToken();
    for (const std::string& query : std::vector<std::string>{
             "?token=" + token.substr(1), "?token=" + token + "&token=" + token, "?token=", "?tok=" + token}) {
        auto [reply, closed] = exchange(rawRequest("POST", "/api/win-close" + query, kClientPort, ""));
        ASSERT_TRUE(reply) << query;
        EXPECT_EQ(reply->status, 403) << query;
    }
    EXPECT_TRUE(sb.running(pid));
    // What navigator.sendBeacon sends: a POST with the token only in its address.
    auto [reply, closed] = exchange(rawRequest("POST", "/api/win-close?token=" + token, kClientPort, "",
                                               "Origin: http://127.0.0.1:12345\r\nSec-Fetch-Site: same-origin\r\n"
                                               "Content-Length: 0\r\n"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(sb.waitExit(pid), 0);
}

// Every file under `dir` (recursively) but `except`, whose content holds `secret`.
std::vector<std::string> filesHolding(const std::filesystem::path& dir, const std::string& secret,
                                      const std::filesystem::path& except) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file() || e.path() == except) continue;
        if (slurp(e.path()).find(secret) != std::string::npos) out.push_back(e.path().string());
    }
    return out;
}

TEST(ApiToken, NeverShowsInALogAReplyOrAnotherFile) {
    ClientSandbox sb;
    ASSERT_GT(startStandInService(sb, kTokenServicePort), 0);
    for (const char* ip : {"VELMO_IP_SERVICE1", "VELMO_IP_SERVICE2", "VELMO_IP_SERVICE3"})
        sb.env()[ip] = "http://127.0.0.1:1";
    sb.env()["VELMO_ENGINE"] = (std::filesystem::path(VELMO_DOUBLES_DIR) / "velmo-engine-double").string();
    const int first = sb.startClient();
    ASSERT_TRUE(sb.waitForServing());
    const std::string token = sb.apiToken();
    ASSERT_EQ(token.size(), 64u);

    // A run of ordinary use: a connect and a disconnect, the routes the page reads, refusals.
    std::string replies;
    httplib::Client http = apiClient(sb);
    auto keep = [&replies](const httplib::Result& r) {
        if (!r) return;
        replies += r->body;
        for (const auto& [name, value] : r->headers) replies += name + ": " + value + "\n";
    };
    auto connect = http.Post("/api/connect", "", "text/plain");
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->status, 202);
    bool connected = false;
    for (int i = 0; i < 600 && !connected; ++i) {
        auto s = http.Get("/api/status");
        keep(s);
        connected = s && s->body.find("\"status\":\"connected\"") != std::string::npos;
        if (!connected) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(connected);
    for (const char* path : {"/", "/api/settings", "/api/info", "/api/log", "/api/stats", "/api/traffic", "/api/masks",
                             "/api/subscription", "/api/servers", "/api/domain-tunnel", "/api/diagnostics"})
        keep(http.Get(path));
    keep(http.Post("/api/disconnect", "", "text/plain"));
    httplib::Client stranger("127.0.0.1", kClientPort);
    keep(stranger.Get("/api/status"));
    keep(stranger.Get("/api/status", {{"X-Velmo-Token", token.substr(0, 32)}}));
    EXPECT_THAT(replies, ::testing::Not(HasSubstr(token)));
    EXPECT_THAT(replies, ::testing::Not(HasSubstr(token.substr(0, 32))));

    // A second launch reads the token to ask the first to show its window; one that takes over
    // reads it to ask the first to quit, then makes its own.
    const int shower = sb.startClient();
    EXPECT_EQ(sb.waitExit(shower), 0);
    const int second = takeOver(sb, first);
    ASSERT_TRUE(sb.waitForServing());
    EXPECT_EQ(sb.waitExit(first), 0);
    const std::string next = sb.apiToken();
    auto bye = apiClient(sb).Post("/api/shutdown", "", "text/plain");
    ASSERT_TRUE(bye);
    EXPECT_EQ(sb.waitExit(second), 0);

    // Outside the token file itself: not in the start-up log, the engine's log or configuration,
    // the clients' own output, the settings or any other file of the sandbox.
    ASSERT_FALSE(sb.startupLogText().empty());
    const auto tokenFile = sb.appDir() / "api-token";
    for (const std::string& secret : {token, next, token.substr(0, 32), next.substr(32)})
        EXPECT_THAT(filesHolding(sb.root(), secret, tokenFile), ::testing::IsEmpty()) << secret;
}

}  // namespace
}  // namespace velmo::testing
