// Who the local control API lets in, rule by rule, as a table of requests and the refusal each
// one gets: the Host names, what a browser says about the sending site, the origin of requests
// that change something, and this run's token in its header or (for the beacon) its query.

#include "api/request_gate.h"

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace velmo::api {
namespace {

constexpr int kPort = 12345;

const char* nameOf(Refusal r) {
    switch (r) {
        case Refusal::None: return "none";
        case Refusal::Host: return "host";
        case Refusal::CrossSite: return "cross-site";
        case Refusal::Origin: return "origin";
        case Refusal::Token: return "token";
    }
    return "?";
}

const char* nameOf(Access a) {
    switch (a) {
        case Access::Token: return "token";
        case Access::TokenOrQuery: return "token-or-query";
        case Access::Open: return "open";
    }
    return "?";
}

struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // Host is added unless given
    std::vector<std::pair<std::string, std::string>> params;
    Access access;
    Refusal expected;
};

Request requestOf(const Case& c) {
    Request req;
    req.method = c.method;
    req.path = c.path;
    bool hasHost = false;
    for (const auto& [name, value] : c.headers) {
        req.headers.emplace(name, value);
        hasHost = hasHost || name == "Host" || name == "host";
    }
    if (!hasHost) req.headers.emplace("Host", "127.0.0.1:" + std::to_string(kPort));
    for (const auto& [name, value] : c.params) req.params.emplace(name, value);
    return req;
}

class RequestGate : public ::testing::Test {
protected:
    const ApiToken token = ApiToken::generate().value();
    const ApiToken earlier = ApiToken::generate().value();
    const std::string hex = token.hex();

    std::string wrong() const {
        std::string w = hex;
        w[10] = w[10] == 'a' ? 'b' : 'a';
        return w;
    }
    std::string upper() const {
        std::string up = hex;
        for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return up;
    }

    void check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            const Refusal got = refusalOf(requestOf(c), kPort, c.access, &token);
            EXPECT_EQ(got, c.expected) << c.name << " (" << nameOf(c.access) << "): got " << nameOf(got) << ", want "
                                       << nameOf(c.expected);
        }
    }
};

TEST_F(RequestGate, OnlyOurOwnNamesForThisListenerAreServed) {
    const std::string port = std::to_string(kPort);
    std::vector<Case> cases;
    for (const auto& [host, expected] : std::vector<std::pair<std::string, Refusal>>{
             {"127.0.0.1:" + port, Refusal::None},
             {"localhost:" + port, Refusal::None},
             {"LocalHost:" + port, Refusal::None},
             {"127.0.0.1", Refusal::Host},
             {"localhost", Refusal::Host},
             {"127.0.0.1:" + std::to_string(kPort + 1), Refusal::Host},
             {"127.0.0.1:" + port + "0", Refusal::Host},
             {"127.0.0.1:0" + port, Refusal::Host},
             {"127.0.0.2:" + port, Refusal::Host},
             {"[::1]:" + port, Refusal::Host},
             {"evil.example:" + port, Refusal::Host},
             {"localhost.evil.example:" + port, Refusal::Host},
             {"127.0.0.1:" + port + " ", Refusal::Host},
             {"", Refusal::Host},
         }) {
        cases.push_back({"Host: " + host, "GET", "/", {{"Host", host}}, {}, Access::Open, expected});
    }
    check(cases);

    // Without a Host header the request is not ours either.
    Request bare;
    bare.method = "GET";
    bare.path = "/";
    EXPECT_EQ(refusalOf(bare, kPort, Access::Open, &token), Refusal::Host);
    EXPECT_EQ(refusalOf(bare, kPort, Access::Open, nullptr), Refusal::Host);
}

TEST_F(RequestGate, ABrowserRequestFromAnotherSiteIsRefusedWhateverItsMethodButOpeningThePage) {
    const std::pair<std::string, std::string> withToken{"X-Velmo-Token", hex};
    std::vector<Case> cases = {
        // <img src=".../api/shutdown"> on another site
        {"img elsewhere",
         "GET",
         "/api/shutdown",
         {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}, withToken},
         {},
         Access::Token,
         Refusal::CrossSite},
        {"HEAD cross-site",
         "HEAD",
         "/api/shutdown",
         {{"Sec-Fetch-Site", "cross-site"}, withToken},
         {},
         Access::Token,
         Refusal::CrossSite},
        {"same-site",
         "GET",
         "/api/status",
         {{"Sec-Fetch-Site", "same-site"}, withToken},
         {},
         Access::Token,
         Refusal::CrossSite},
        {"POST cross-site",
         "POST",
         "/api/connect",
         {{"Sec-Fetch-Site", "cross-site"}, withToken},
         {},
         Access::Token,
         Refusal::CrossSite},
        {"navigation to a route",
         "GET",
         "/api/status",
         {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, withToken},
         {},
         Access::Token,
         Refusal::CrossSite},
        {"an unknown word",
         "GET",
         "/api/status",
         {{"Sec-Fetch-Site", "somewhere"}, withToken},
         {},
         Access::Token,
         Refusal::CrossSite},
        {"empty", "GET", "/", {{"Sec-Fetch-Site", ""}}, {}, Access::Open, Refusal::CrossSite},
        {"a page fetch cross-site",
         "GET",
         "/",
         {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}},
         {},
         Access::Open,
         Refusal::CrossSite},
        {"a link to the page elsewhere",
         "GET",
         "/",
         {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}},
         {},
         Access::Open,
         Refusal::None},
        {"same-site navigation to the page",
         "GET",
         "/",
         {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "navigate"}},
         {},
         Access::Open,
         Refusal::None},
        {"our own page",
         "GET",
         "/api/status",
         {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}, withToken},
         {},
         Access::Token,
         Refusal::None},
        {"typed address",
         "GET",
         "/api/status",
         {{"Sec-Fetch-Site", "none"}, withToken},
         {},
         Access::Token,
         Refusal::None},
        {"no browser", "POST", "/api/shutdown", {withToken}, {}, Access::Token, Refusal::None},
        // Checked before the token: the refusal says nothing about whether it was right.
        {"cross-site without token",
         "GET",
         "/api/status",
         {{"Sec-Fetch-Site", "cross-site"}},
         {},
         Access::Token,
         Refusal::CrossSite},
    };
    check(cases);
}

TEST_F(RequestGate, ARequestThatChangesSomethingComesFromOurPageOrNoPage) {
    const std::string port = std::to_string(kPort);
    const std::pair<std::string, std::string> withToken{"X-Velmo-Token", hex};
    std::vector<Case> cases;
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
        cases.push_back({"evil origin",
                         method,
                         "/api/settings",
                         {{"Origin", "https://evil.example"}, withToken},
                         {},
                         Access::Token,
                         Refusal::Origin});
        cases.push_back({"null origin",
                         method,
                         "/api/settings",
                         {{"Origin", "null"}, withToken},
                         {},
                         Access::Token,
                         Refusal::Origin});
        cases.push_back({"other port",
                         method,
                         "/api/settings",
                         {{"Origin", "http://127.0.0.1:" + std::to_string(kPort + 1)}, withToken},
                         {},
                         Access::Token,
                         Refusal::Origin});
        cases.push_back({"https",
                         method,
                         "/api/settings",
                         {{"Origin", "https://127.0.0.1:" + port}, withToken},
                         {},
                         Access::Token,
                         Refusal::Origin});
        cases.push_back(
            {"empty", method, "/api/settings", {{"Origin", ""}, withToken}, {}, Access::Token, Refusal::Origin});
        cases.push_back({"our page",
                         method,
                         "/api/settings",
                         {{"Origin", "http://127.0.0.1:" + port}, withToken},
                         {},
                         Access::Token,
                         Refusal::None});
        cases.push_back({"our page by name",
                         method,
                         "/api/settings",
                         {{"Origin", "http://localhost:" + port}, withToken},
                         {},
                         Access::Token,
                         Refusal::None});
        cases.push_back(
            {"no page (a second copy)", method, "/api/shutdown", {withToken}, {}, Access::Token, Refusal::None});
        cases.push_back({"an open route too",
                         method,
                         "/",
                         {{"Origin", "https://evil.example"}},
                         {},
                         Access::Open,
                         Refusal::Origin});
    }
    // Reads are left to the Sec-Fetch-Site rule and the token.
    for (const char* method : {"GET", "HEAD"})
        cases.push_back({"a read from elsewhere",
                         method,
                         "/api/status",
                         {{"Origin", "https://evil.example"}, withToken},
                         {},
                         Access::Token,
                         Refusal::None});
    check(cases);
}

TEST_F(RequestGate, EachRouteTakesThisRunsTokenOnlyWhereItsRuleSays) {
    struct TokenCase {
        std::string name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::vector<std::pair<std::string, std::string>> params;
        bool token;         // let in where only the header counts
        bool tokenOrQuery;  // let in where the query counts too
    };
    const std::vector<TokenCase> tokenCases = {
        {"right", {{"X-Velmo-Token", hex}}, {}, true, true},
        {"header name in another case", {{"x-velmo-token", hex}}, {}, true, true},
        {"missing", {}, {}, false, false},
        {"empty", {{"X-Velmo-Token", ""}}, {}, false, false},
        {"wrong", {{"X-Velmo-Token", wrong()}}, {}, false, false},
        {"truncated", {{"X-Velmo-Token", hex.substr(0, 63)}}, {}, false, false},
        {"extended", {{"X-Velmo-Token", hex + "0"}}, {}, false, false},
        {"padded", {{"X-Velmo-Token", " " + hex}}, {}, false, false},
        {"upper-case", {{"X-Velmo-Token", upper()}}, {}, upper() == hex, upper() == hex},
        {"other run", {{"X-Velmo-Token", earlier.hex()}}, {}, false, false},
        {"twice", {{"X-Velmo-Token", hex}, {"X-Velmo-Token", hex}}, {}, false, false},
        {"right and wrong", {{"X-Velmo-Token", hex}, {"X-Velmo-Token", wrong()}}, {}, false, false},
        {"in a list", {{"X-Velmo-Token", hex + ", " + hex}}, {}, false, false},
        {"other header", {{"X-Velmo-Key", hex}, {"Authorization", "Bearer " + hex}}, {}, false, false},
        {"query", {}, {{"token", hex}}, false, true},
        {"query twice", {}, {{"token", hex}, {"token", hex}}, false, false},
        {"query truncated", {}, {{"token", hex.substr(1)}}, false, false},
        {"query empty", {}, {{"token", ""}}, false, false},
        {"query other name", {}, {{"tok", hex}}, false, false},
        {"query other run", {}, {{"token", earlier.hex()}}, false, false},
        {"wrong header, right query", {{"X-Velmo-Token", wrong()}}, {{"token", hex}}, false, false},
        {"right header, wrong query", {{"X-Velmo-Token", hex}}, {{"token", wrong()}}, true, true},
    };
    std::vector<Case> cases;
    for (const TokenCase& t : tokenCases) {
        for (const char* method : {"GET", "POST"}) {
            cases.push_back({t.name, method, "/api/thing", t.headers, t.params, Access::Token,
                             t.token ? Refusal::None : Refusal::Token});
            cases.push_back({t.name, method, "/api/win-close", t.headers, t.params, Access::TokenOrQuery,
                             t.tokenOrQuery ? Refusal::None : Refusal::Token});
            cases.push_back({t.name, method, "/", t.headers, t.params, Access::Open, Refusal::None});
        }
    }
    check(cases);

    // A server that holds no token lets every route in.
    for (const TokenCase& t : tokenCases) {
        Case c{t.name, "POST", "/api/thing", t.headers, t.params, Access::Token, Refusal::None};
        EXPECT_EQ(refusalOf(requestOf(c), kPort, Access::Token, nullptr), Refusal::None) << t.name;
    }
}

}  // namespace
}  // namespace velmo::api
