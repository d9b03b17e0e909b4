// The API token: made from the random source, compared whole, saved for the owner alone, and
// checked by the server before a handler runs or a body is read.

#include "api/api_token.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_server.h"
#include "common/files.h"
#include "api/http_reply.h"
#include "tests/doubles/raw_http.h"
#include "tests/doubles/temp_dir.h"

namespace velmo::api {
namespace {

using namespace std::chrono_literals;

// Twenty draws have to give twenty different strings: the set drops duplicates, so a single repeat
// would leave 19 and fail the last check. 32 bytes at two hex digits each make the 64 characters,
// and npos means that no character lies outside the lower-case digits.
TEST(ApiTokenValue, ThirtyTwoRandomBytesInLowerCaseHexNewEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto token = ApiToken::generate();
        ASSERT_TRUE(token) << token.error();
        EXPECT_EQ(token->hex().size(), 64u);
        EXPECT_EQ(token->hex().find_first_not_of("0123456789abcdef"), std::string::npos) << token->hex();
        seen.insert(token->hex());
    }
    EXPECT_EQ(seen.size(), 20u);
}

TEST(ApiTokenValue, MatchesOnlyItselfWhole) {
    const ApiToken token = ApiToken::generate().value();
    const std::string& hex = token.hex();
    EXPECT_TRUE(token.matches(hex));
    // Returns a copy with one character swapped for another valid hex digit: '0' becomes '1',
    // anything else becomes '0'. Length and alphabet stay right, so only the comparison itself can
    // tell the copy from the token.
    auto changedAt = [&hex](size_t i) {
        std::string s = hex;
        s[i] = s[i] == '0' ? '1' : '0';
        return s;
    };
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A token that happens to hold only decimal digits has no separate upper-case form. upper then
    // equals hex and would rightly match, so the last check is skipped.
    const bool hasLetter = upper != hex;
    // Covers a change at the first, a middle and the last character, then strings of 63 and 65
    // characters. The NUL is appended as a counted string, so it is part of the size; a comparison
    // that stopped at a NUL would wrongly accept that one.
    for (const std::string& other :
         {changedAt(0), changedAt(31), changedAt(63), hex.substr(0, 63), hex + "0", std::string(), hex.substr(1),
          " " + hex, hex + std::string(1, '\0'), std::string(64, '0')}) {
        EXPECT_FALSE(token.matches(other)) << other;
    }
    if (hasLetter) {
        EXPECT_FALSE(token.matches(upper));
    }
}

TEST(ApiTokenFile, SavedForTheOwnerAloneAndReplacedAtEachStart) {
    testing::TempDir dir;
    AppDir appDir(dir / "velmo-vpn");
    EXPECT_EQ(ApiToken::readSaved(appDir), "");
    const ApiToken first = ApiToken::generate().value();
    ASSERT_TRUE(first.save(appDir));
    const auto file = appDir.file("api-token");
    EXPECT_EQ(readFile(file).value(), first.hex());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions together with setuid, setgid and
    // sticky. 0600 therefore means read and write for the owner and nothing else set.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ApiToken::readSaved(appDir), first.hex());

    const ApiToken second = ApiToken::generate().value();
    ASSERT_TRUE(second.save(appDir));
    EXPECT_EQ(ApiToken::readSaved(appDir), second.hex());
    // Asked again because the second save may have put a new file in place, whose mode need not be
    // that of the first.
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Nothing but the file itself is left in the directory (no temporary copies).
    int entries = 0;
    // The iterator leaves out "." and "..", so a count of 1 is the token file alone.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(appDir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

// A server with one route of each access rule.
class TokenServer : public ::testing::Test {
protected:
    void SetUp() override {
        // Builds a handler that counts its call and answers with its own text, so the body of a
        // reply tells which route served it.
        auto count = [this](const char* text) {
            return [this, text](const Request&, Response& res) {
                ++hits;
                res.setContent(text, "text/plain");
            };
        };
        server = std::make_unique<ApiServer>(std::vector<Route>{{"/", count("page"), Access::Open},
                                                                {"/api/thing", count("thing")},
                                                                {"/api/beacon", count("beacon"), Access::TokenOrQuery}},
                                             ServerLimits{}, token);
        ASSERT_TRUE(server->bindAnyPort());
        server->start();
    }

    // Status of a POST that announces a body it never sends: a refusal must not wait for it.
    int post(const std::string& target, const std::string& headers) {
        testing::RawClient client(server->port());
        // The body is empty although ten bytes are announced. A server that read the body before
        // checking the token would still be waiting, and post would give -1 instead of the status.
        client.send(testing::rawRequest("POST", target, server->port(), "", headers + "Content-Length: 10\r\n"));
        auto reply = client.read(10s);
        return reply ? reply->status : -1;
    }

    ApiToken token = ApiToken::generate().value();
    std::atomic<int> hits{0};
    // Declared last and so destroyed first, while the counter its handlers write to still exists.
    std::unique_ptr<ApiServer> server;
};

TEST_F(TokenServer, EachRouteTakesTheTokenOnlyWhereItsRuleSays) {
    const std::string right = "X-Velmo-Token: " + token.hex() + "\r\n";
    const std::string query = "?token=" + token.hex();
    struct Case {
        std::string target;
        std::string headers;
        int status;
    };
    // Refused here are a token cut to 62 or 63 digits, a right token given twice in the header or
    // the query, a query token on the header-only route, and a wrong header beside a right query.
    const Case cases[] = {
        {"/api/thing", "", 403},
        {"/api/thing", "X-Velmo-Token: " + token.hex().substr(2) + "\r\n", 403},
        {"/api/thing", right + right, 403},
        {"/api/thing" + query, "", 403},
        {"/api/beacon", "", 403},
        {"/api/beacon?token=" + token.hex().substr(1), "", 403},
        {"/api/beacon" + query + "&token=" + token.hex(), "", 403},
        {"/api/beacon" + query, "X-Velmo-Token: nope\r\n", 403},
        {"/api/beacon?token=" + ApiToken::generate().value().hex(), "", 403},
    };
    for (const Case& c : cases) EXPECT_EQ(post(c.target, c.headers), c.status) << c.target << " " << c.headers;
    // The status alone would not show that a handler had stayed out of it; the untouched counter
    // does.
    EXPECT_EQ(hits, 0);

    // Admitted requests reach their handler.
    auto get = [this](const std::string& target, const std::string& headers) {
        testing::RawClient client(server->port());
        client.send(testing::rawRequest("GET", target, server->port(), "", headers));
        return client.read(10s);
    };
    // The last target has no route of its own and falls to "/", which is open, so it gets the page
    // without a token.
    for (const auto& [target, headers, body] :
         {std::tuple<std::string, std::string, std::string>{"/api/thing", right, "thing"},
          {"/api/beacon", right, "beacon"},
          {"/api/beacon" + query, "", "beacon"},
          {"/", "", "page"},
          {"/api/elsewhere", "", "page"}}) {
        auto reply = get(target, headers);
        ASSERT_TRUE(reply) << target;
        EXPECT_EQ(reply->status, 200) << target;
        EXPECT_EQ(reply->body, body) << target;
    }
    EXPECT_EQ(hits, 5);
}

// The server is built from its routes alone. "/api/thing" names no access rule, which in the
// fixture above means a token is required, yet here a request without one gets 200.
TEST(ApiServerWithoutToken, EveryRouteIsOpen) {
    ApiServer open(
        std::vector<Route>{{"/", [](const Request&, Response& r) { r.setContent("page", "text/plain"); }},
                           {"/api/thing", [](const Request&, Response& r) { r.setContent("thing", "text/plain"); }}});
    ASSERT_TRUE(open.bindAnyPort());
    open.start();
    testing::RawClient client(open.port());
    client.send(testing::rawRequest("GET", "/api/thing", open.port(), ""));
    auto reply = client.read(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "thing");
}

}  // namespace
}  // namespace velmo::api
