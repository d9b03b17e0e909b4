// The local control API's own routes and its request checks, over real loopback HTTP.

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/doubles/client_sandbox.h"
#include "tests/doubles/raw_http.h"

namespace velmo::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Calls the local API over HTTP and checks both the replies and their effects: what the opener was
// handed, whether settings.json exists, whether the process still runs. SetUp installs a script in
// place of xdg-open before the client starts. For each call it appends a line with the argument
// count and the first argument, so "1:" in front of an address means that it arrived in one piece.
// opened() polls that file, because the opener runs as a separate process and may finish after the
// reply.
class Api : public ::testing::Test {
protected:
    void SetUp() override {
        // A stand-in for the desktop's opener that records what it was asked to open.
        sb.writeScript("xdg-open", "printf '%s\\n' \"$#:$1\" >> \"" + (sb.root() / "opened.txt").string() + "\"");
        pid = sb.startClient();
        ASSERT_TRUE(sb.waitForServing());
        useRunToken(http, sb);
    }

    // What the opener was asked to open, once it has been run `count` times (or on time-out).
    std::string opened(size_t count) {
        // 250 tries with 20 ms between them wait about 5 seconds at most.
        for (int i = 0; i < 250; ++i) {
            std::string text = slurp(sb.root() / "opened.txt");
            // The script ends each record with a line feed, so counting those never takes a
            // half-written line for a finished one.
            if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= count) return text;
            std::this_thread::sleep_for(20ms);
        }
        // On time-out the caller gets whatever is there, and its comparison then shows the
        // difference.
        return slurp(sb.root() / "opened.txt");
    }

    ClientSandbox sb;
    int pid = 0;
    httplib::Client http = apiClient(sb);
};

TEST_F(Api, UnknownPathsServeThePageWithItsVersion) {
    // Route paths match exactly: with a slash at the end, /api/status/ is no longer the status
    // route and gets the page like any unknown path.
    for (const char* path : {"/", "/nowhere", "/api/status/", "/api/info/", "/index.html?x=1"}) {
        auto res = http.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
        EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache, no-store") << path;
        EXPECT_THAT(res->body, HasSubstr("id=\"aboutVer\">" VELMO_VERSION));
        // The three bytes are an em dash in UTF-8. The version has to stand in that place, not a
        // dash.
        EXPECT_THAT(res->body, ::testing::Not(HasSubstr("id=\"aboutVer\">\xE2\x80\x94")));
    }
}

TEST_F(Api, WrongMethodsGet405WithALoneLineFeed) {
    struct Case {
        const char* method;
        const char* path;
    };
    for (const Case& c :
         {Case{"PUT", "/api/settings"}, Case{"DELETE", "/api/settings"}, Case{"PATCH", "/api/settings"}}) {
        // A hand-filled request lets one loop send all three methods with the same body and
        // content type.
        httplib::Request req;
        req.method = c.method;
        req.path = c.path;
        req.body = "{}";
        req.set_header("Content-Type", "application/json");
        auto res = http.send(req);
        ASSERT_TRUE(res) << c.method;
        EXPECT_EQ(res->status, 405) << c.method;
        EXPECT_EQ(res->body, "\n");
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    }
    auto head = http.Head("/api/settings");
    ASSERT_TRUE(head);
    // HEAD is not treated as a GET here, although GET is allowed on this path.
    EXPECT_EQ(head->status, 405);
}

TEST_F(Api, InfoListsModeSiteVersionInThatOrder) {
    auto res = http.Get("/api/info");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    // Compared as text, not as parsed JSON, so the key order and the final line feed are checked
    // as well.
    EXPECT_EQ(res->body,
              "{\"mode\":\"Системный прокси (без прав администратора)\",\"site\":\"https://velmovpn.com\","
              "\"version\":\"" VELMO_VERSION "\"}\n");
}

TEST_F(Api, LogServesTheLast4096BytesOrTheReadError) {
    auto missing = http.Get("/api/log");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 200);
    // A log that cannot be read is not an HTTP error: the status stays 200 and the body carries
    // the message with the file's name.
    EXPECT_THAT(missing->body, HasSubstr("vpn.log"));
    EXPECT_THAT(missing->body, HasSubstr("No such file"));

    std::string content;
    // The repeating alphabet makes a shifted cut visible. The tail starts at 10000 - 4096 = 5904,
    // and 5904 % 26 is 2, so its first letter must be c; one byte off would give b or d.
    for (int i = 0; i < 10000; ++i) content += static_cast<char>('a' + i % 26);
    std::ofstream(sb.appDir() / "vpn.log", std::ios::binary) << content;
    auto res = http.Get("/api/log");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->body, content.substr(10000 - 4096));

    std::ofstream(sb.appDir() / "vpn.log", std::ios::binary | std::ios::trunc) << "short\n";
    // A file shorter than 4096 bytes is served whole.
    EXPECT_EQ(http.Get("/api/log")->body, "short\n");
}

TEST_F(Api, OpenUrlOpensOnlyWebAddressesAsOneArgument) {
    // A refused address gets the same empty 200 as an accepted one, so the loop cannot tell
    // whether something was opened. That is settled by the comparison with the opener's record
    // after the accepted request.
    for (const char* body : {R"({"url":"mailto:a@b.c"})", R"({"url":"/etc/passwd"})", R"({"url":"file:///etc"})",
                             R"j({"url":"javascript:alert(1)"})j", R"({"url":""})", "not json", R"({"url":5})",
                             // Addresses an opener or a browser might read another way than a parser:
                             R"({"url":"https://velmovpn.com/\r\n--new-window evil"})",
                             R"({"url":"https://velmovpn.com/a\nb"})", R"({"url":"https://evil .com/"})",
                             R"({"url":"https://velmovpn.com/a b"})", R"({"url":"https://velmovpn.com\\@evil.com/"})",
                             R"({"url":"https://velmovpn.com/a\\b"})", R"({"url":"https://velmovpn.com/a%00.evil"})",
                             R"({"url":"https://velmovpn.com/a\u0000b"})", R"({"url":" https://velmovpn.com/"})",
                             R"({"url":"https://velmovpn.com:99999/"})", R"({"url":"https:velmovpn.com"})"}) {
        auto res = http.Post("/api/open-url", body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << body;
        EXPECT_EQ(res->body, "");
    }
    // The key is found although it is written in capitals. In the address the scheme comes back in
    // lower case while the host keeps its spelling. The record must hold this one line only, so an
    // address opened by the loop above would show up here as well.
    auto res =
        http.Post("/api/open-url", R"j({"URL":"HTTPS://VelmoVPN.com/a;$(touch%20x)?q=1#f"})j", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The only thing opened is the https address as the parser writes it back, handed over whole
    // as the single argument.
    EXPECT_EQ(opened(1), "1:https://VelmoVPN.com/a;$(touch%20x)?q=1#f\n");
    // A file named x would appear if the address were decoded and its $(touch x) then run by a
    // shell.
    EXPECT_FALSE(std::filesystem::exists(sb.root() / "x"));
}

TEST_F(Api, OpenDataShowsTheAppDirectory) {
    auto res = http.Post("/api/open-data", "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Here the opener gets a plain path, the kind of value that /api/open-url refuses when a
    // request supplies it.
    EXPECT_EQ(opened(1), "1:" + sb.appDir().string() + "\n");
}

TEST_F(Api, ShowAnswers200) {
    auto res = http.Get("/api/show");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
}

TEST_F(Api, ShutdownAnswersFirstThenEndsWithCode0) {
    auto res = http.Post("/api/shutdown", "", "application/json");
    // A client that ended before answering would leave no result here.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(sb.waitExit(pid), 0);
}

TEST_F(Api, IdleKeepAliveConnectionsDoNotStallOtherRequests) {
    // Many open keep-alive connections, as several page windows and slow probes would hold.
    std::vector<std::unique_ptr<httplib::Client>> idle;
    for (int i = 0; i < 24; ++i) {
        idle.push_back(std::make_unique<httplib::Client>(apiClient(sb)));
        idle.back()->set_keep_alive(true);
        // One finished request per client makes sure that the connection is really open before it
        // is left idle.
        ASSERT_TRUE(idle.back()->Get("/api/info"));
    }
    // A stalled request would only get through once the server drops an idle connection (5 s).
    httplib::Client fresh = apiClient(sb);
    // Shorter than the 5 seconds above, so a stalled request fails by time-out instead of slipping
    // through late.
    fresh.set_read_timeout(4);
    auto res = fresh.Get("/api/settings");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

// --- requests from other sites

TEST_F(Api, ForeignHostNamesAreRefused) {
    // The port is part of the check: the right address with another port, or with none, is
    // refused. The last name only begins with localhost, so a comparison by prefix would let it
    // in.
    for (const char* host : {"evil.example:12345", "127.0.0.1:80", "127.0.0.1", "localhost.evil.example:12345"}) {
        auto res = http.Get("/api/info", {{"Host", host}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403) << host;
    }
    // Host names do not depend on case, so the capitals must pass too.
    for (const char* host : {"127.0.0.1:12345", "localhost:12345", "LOCALHOST:12345"}) {
        auto res = http.Get("/api/info", {{"Host", host}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << host;
    }
}

TEST_F(Api, CrossSiteRequestsThatChangeThingsAreRefused) {
    struct Case {
        httplib::Headers headers;
        int status;
    };
    // Either header is enough for a refusal. "null" is what browsers send for an origin they will
    // not name, such as a sandboxed frame. Port 12346 on the same address is a different origin.
    // "none" marks a request that the user started, not a page.
    const Case cases[] = {
        {{{"Origin", "https://evil.example"}}, 403},
        {{{"Origin", "null"}}, 403},
        {{{"Origin", "http://127.0.0.1:12346"}}, 403},
        {{{"Sec-Fetch-Site", "cross-site"}}, 403},
        {{{"Sec-Fetch-Site", "same-site"}}, 403},
        {{{"Origin", "http://127.0.0.1:12345"}, {"Sec-Fetch-Site", "same-origin"}}, 200},  // the page itself
        {{{"Origin", "http://localhost:12345"}}, 200},
        {{{"Sec-Fetch-Site", "none"}}, 200},
        {{}, 200},  // a second copy's request carries neither
    };
    for (const Case& c : cases) {
        auto res = http.Post("/api/settings", c.headers, R"({"locale":"en"})", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        // Holds for accepted requests as well: without this header a browser does not let a page
        // of another origin read the reply.
        EXPECT_TRUE(res->get_header_value("Access-Control-Allow-Origin").empty());
    }
    // A refused request changed nothing; the shutdown of a foreign page is refused too.
    auto res = http.Post("/api/shutdown", {{"Origin", "https://evil.example"}}, "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_TRUE(sb.running(pid));
}

TEST_F(Api, OversizedBodiesGet413AndChangeNothing) {
    // Refused on its length alone: the reply comes while the body is still being sent, and the
    // connection closes with the body unread (a raw client, which takes the reply meanwhile).
    std::string big = R"({"locale":"en","pad":")" + std::string(1 << 20, 'x') + "\"}";
    // The body is valid JSON of 22 + 1,048,576 + 2 = 1,048,600 bytes, so its size is the only
    // reason to refuse it.
    RawClient raw(12345);
    raw.sendWhileReading(
        rawRequest("POST", "/api/settings", 12345, sb.apiToken(),
                   "Content-Type: application/json\r\nContent-Length: " + std::to_string(big.size()) + "\r\n", big));
    auto res = raw.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_FALSE(std::filesystem::exists(sb.appDir() / "settings.json"));
    // The refused body asked for "en", so "ru" shows that the settings in memory did not change
    // either.
    EXPECT_THAT(http.Get("/api/settings")->body, HasSubstr("\"locale\":\"ru\""));
}

}  // namespace
}  // namespace velmo::testing
