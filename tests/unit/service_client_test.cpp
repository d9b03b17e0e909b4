#include "account/service_client.h"

#include <regex>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/files.h"
#include "tests/doubles/stand_in_service.h"
#include "tests/doubles/temp_dir.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using testing::Fault;
using testing::StandInService;
using testing::TempDir;
namespace path = testing::service_path;

mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

class ServiceClientTest : public ::testing::Test {
protected:
    Endpoints endpoints() const {
        Endpoints e;
        e.serviceApiBase = service.baseUrl();
        e.siteUrl = service.baseUrl();
        return e;
    }
    // Writes the file directly instead of going through the TokenStore, so a test can plant a pair
    // as if an earlier run had left it.
    void storeTokens(const std::string& access, const std::string& refresh) {
        ASSERT_TRUE(dir.ensure());
        JsonRecord r;
        r["access"] = access;
        r["refresh"] = refresh;
        ASSERT_TRUE(writeFileAtomic(dir.file("tokens.json"), toJson(r), 0600));
    }
    std::string fresh(const char* type) { return service.issueToken(type, 1h); }
    // A negative lifetime gives a token that expired an hour ago.
    std::string expired(const char* type) { return service.issueToken(type, -1h); }

    // The service comes first because endpoints() reads its address while the client is being
    // constructed. The client is declared last, after everything it is given, and so is destroyed
    // first.
    StandInService service;
    TempDir tmp;
    AppDir dir{tmp / "app"};
    DeviceIdentity identity{dir};
    TokenStore tokens{dir};
    std::unique_ptr<HttpClient> http = makeHttpClient(Transport::Direct);
    ServiceClient client{endpoints(), identity, tokens, *http};
};

TEST_F(ServiceClientTest, FirstRunRegistersAndWritesBothFiles) {
    ASSERT_TRUE(client.ensureAuth());

    auto id = readFile(dir.file("device_id"));
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, std::regex("win-[0-9a-f]{32}")));
    EXPECT_EQ(modeOf(dir.file("device_id")), 0600u);
    EXPECT_EQ(modeOf(dir.file("tokens.json")), 0600u);

    ASSERT_EQ(service.calls(path::kRegister), 1);
    auto request = service.lastRequest(path::kRegister).value();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, R"({"device_id":")" + *id + R"("})");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_FALSE(request.header("Authorization"));

    TokenPair pair = tokens.loadTokens();
    EXPECT_FALSE(jwtExpired(pair.access, std::chrono::system_clock::now()));
    EXPECT_FALSE(pair.refresh.empty());
    EXPECT_EQ(TokenStore(dir).loadTokens(), pair);
}

TEST_F(ServiceClientTest, UnexpiredTokenMakesNoNetworkCall) {
    ASSERT_TRUE(client.ensureAuth());
    // Taken after the registration, so any later increase would be an unwanted call.
    int before = service.totalCalls();
    ASSERT_TRUE(client.ensureAuth());
    // A restart reads the pair back from the file, still without a call.
    TokenStore restartedTokens(dir);
    ServiceClient restarted(endpoints(), identity, restartedTokens, *http);
    ASSERT_TRUE(restarted.ensureAuth());
    EXPECT_EQ(service.totalCalls(), before);
}

TEST_F(ServiceClientTest, EnsureAuthChoosesRefreshOrRegistration) {
    struct Case {
        const char* name;
        std::string access;
        std::string refresh;
        bool refreshRejected;
        int refreshCalls;
        int registerCalls;
    };
    // The two numbers are the expected refresh and registration calls. A refresh token that is
    // expired, empty or malformed is not even sent (0, 1), while one that the service rejects
    // costs a call before registration follows (1, 1).
    const std::vector<Case> cases = {
        {"access expired, refresh valid", expired("access"), fresh("refresh"), false, 1, 0},
        {"no access, refresh valid", "", fresh("refresh"), false, 1, 0},
        {"refresh answered 401", expired("access"), fresh("refresh"), true, 1, 1},
        {"refresh expired", expired("access"), expired("refresh"), false, 0, 1},
        {"refresh empty", expired("access"), "", false, 0, 1},
        {"refresh not a three-part token", "", "not-a-jwt", false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory, identity and store, so no token or device id carries
        // over from the case before.
        TempDir caseDir;
        AppDir caseApp(caseDir.path());
        DeviceIdentity caseIdentity(caseApp);
        TokenStore caseTokens(caseApp);
        JsonRecord r;
        r["access"] = c.access;
        r["refresh"] = c.refresh;
        ASSERT_TRUE(writeFileAtomic(caseApp.file("tokens.json"), toJson(r)));
        // The service is shared by all cases, so its counters and the 401 fault have to be reset
        // each time.
        service.resetCalls();
        service.clearFaults();
        if (c.refreshRejected) service.setFault(path::kRefresh, Fault::unauthorized());

        ServiceClient caseClient(endpoints(), caseIdentity, caseTokens, *http);
        ASSERT_TRUE(caseClient.ensureAuth());
        EXPECT_EQ(service.calls(path::kRefresh), c.refreshCalls);
        EXPECT_EQ(service.calls(path::kRegister), c.registerCalls);
        if (c.refreshCalls == 1) {
            EXPECT_EQ(service.lastRequest(path::kRefresh)->body, R"({"refresh_token":")" + c.refresh + R"("})");
        }
        TokenPair now = caseTokens.loadTokens();
        // The planted token must have been replaced, whichever way was taken.
        EXPECT_NE(now.access, c.access);
        EXPECT_FALSE(jwtExpired(now.access, std::chrono::system_clock::now()));
        EXPECT_EQ(TokenStore(caseApp).loadTokens(), now);
    }
}

TEST_F(ServiceClientTest, RegistrationOtherThan200FailsAndSavesNothing) {
    // 201 and 204 are in the list because only 200 counts as success, not the whole 2xx range.
    for (int status : {201, 204, 403, 500}) {
        service.setFault(path::kRegister, Fault::withStatus(status));
        Status s = client.ensureAuth();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), "register " + std::to_string(status));
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("tokens.json")));
    EXPECT_EQ(tokens.loadTokens(), TokenPair{});
}

TEST_F(ServiceClientTest, RefreshOtherThan200IsRefreshStatus) {
    service.setFault(path::kRefresh, Fault::withStatus(500));
    // Called directly, because ensureAuth would go on to registration and hide this error.
    Status s = client.refreshTokens(fresh("refresh"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "refresh 500");
}

TEST_F(ServiceClientTest, RefreshErrorNeverReachesTheCaller) {
    storeTokens(expired("access"), fresh("refresh"));
    service.setFault(path::kRefresh, Fault::withStatus(500));
    // Both steps fail with different codes, so the text below shows which of the two errors is
    // returned.
    service.setFault(path::kRegister, Fault::withStatus(503));
    Status s = client.ensureAuth();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "register 503");
}

TEST_F(ServiceClientTest, ReplyWithoutRefreshTokenSavesAnEmptyOne) {
    std::string access = fresh("access");
    service.setFault(path::kRegister, Fault::reply(R"({"access_token":")" + access + R"("})"));
    ASSERT_TRUE(client.registerDevice());
    // An empty refresh token is stored as such; once the access token expires, ensureAuth then
    // goes straight to registration.
    EXPECT_EQ(tokens.loadTokens(), (TokenPair{access, ""}));
}

TEST_F(ServiceClientTest, ReplyWithoutAccessTokenIsAFailure) {
    // A planted pair, to show that a useless reply does not overwrite what was stored.
    storeTokens("", "kept");
    for (const char* body : {R"({"refresh_token":"r"})", "null", "{}"}) {
        service.setFault(path::kRegister, Fault::reply(body));
        Status s = client.registerDevice();
        ASSERT_FALSE(s) << body;
        EXPECT_EQ(s.error(), "register: no access token in the reply");
    }
    EXPECT_EQ(tokens.loadTokens(), (TokenPair{"", "kept"}));
}

TEST_F(ServiceClientTest, UndecodableReplyIsAnErrorThatQuotesNoReplyText) {
    const std::string secret = "eyJTOKENTEXTNEVERSHOWN";
    // The three bodies are cut off inside the string, hold the token without quotes, and have a
    // number where the access token belongs. JSON parsers often quote the offending input in their
    // messages, which would put a token into the error text.
    for (const std::string& body : {R"({"access_token":")" + secret, R"({"access_token":)" + secret + "}",
                                    R"({"access_token":12,"refresh_token":")" + secret + R"("})"}) {
        service.setFault(path::kRegister, Fault::reply(body));
        Status s = client.registerDevice();
        ASSERT_FALSE(s) << body;
        EXPECT_EQ(s.error().find(secret), std::string::npos) << s.error();
        // Catches a message that quotes only part of the token.
        EXPECT_EQ(s.error().find("TOKEN"), std::string::npos) << s.error();
    }
    EXPECT_EQ(tokens.loadTokens(), TokenPair{});
}

TEST_F(ServiceClientTest, TokensThatCouldCarryHeadersNeverReachAHeader) {
    const std::string valid = fresh("access");
    // Handed out by the service: refused, nothing saved, nothing sent.
    for (const std::string& bad : {valid + "\r\nX-Injected: 1", valid + " x", valid + "\n", std::string("a.b.c\r\n")}) {
        service.setFault(path::kRegister,
                         Fault::reply(toJson(JsonMap{{"access_token", bad}, {"refresh_token", fresh("refresh")}})));
        Status s = client.registerDevice();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), "register: the reply's token holds characters a JWT cannot hold");
    }
    service.setFault(path::kRegister,
                     Fault::reply(toJson(JsonMap{{"access_token", valid}, {"refresh_token", "r\r\nX-Injected: 1"}})));
    // The refresh token is checked as well, and one bad token is enough to reject the pair.
    EXPECT_FALSE(client.registerDevice());
    EXPECT_FALSE(std::filesystem::exists(dir.file("tokens.json")));
    // Registration has to work again for the second half, and its count must start from zero.
    service.clearFaults();
    service.resetCalls();

    // Found in tokens.json (its payload cannot be decoded, so it would never expire): it counts
    // as unusable, and the device registers again before the request goes out.
    storeTokens(valid + "\r\nX-Injected: 1", "");
    auto reply = client.apiRequest("GET", path::kSubscription);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(service.calls(path::kRegister), 1);
    for (const auto& request : service.requests(path::kSubscription)) {
        EXPECT_FALSE(request.header("X-Injected"));
        EXPECT_EQ(request.header("Authorization"), "Bearer " + tokens.loadTokens().access);
    }
}

// Status codes 307 and 308 keep the method and body, so a client that followed them would send the
// device id or refresh token again to whatever address the reply names. A call count of one shows
// that it did not.
TEST_F(ServiceClientTest, RegistrationAndRefreshFollowNoRedirect) {
    // The redirect leads back to the service's own registration: following it would succeed.
    service.setFault(path::kRegister, Fault::redirect(service.baseUrl() + path::kRegister, 307, 1));
    Status s = client.registerDevice();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "register 307");
    EXPECT_EQ(service.calls(path::kRegister), 1);

    service.setFault(path::kRefresh, Fault::redirect(service.baseUrl() + path::kRefresh, 308, 1));
    s = client.refreshTokens(fresh("refresh"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "refresh 308");
    EXPECT_EQ(service.calls(path::kRefresh), 1);
}

TEST_F(ServiceClientTest, DeadServiceFailsWithTheTransportError) {
    // Nothing is expected to listen on this port, so the connection itself fails and there is no
    // HTTP status to report.
    ServiceClient dead({.serviceApiBase = "http://127.0.0.1:1"}, identity, tokens, *http);
    Status s = dead.ensureAuth();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find("/api/auth/register-device"), std::string::npos) << s.error();
    // The id file exists although the call failed: the identity is created before the request. The
    // id itself must not show up in the error text.
    auto id = readFile(dir.file("device_id")).value();
    EXPECT_EQ(s.error().find(id), std::string::npos);
}

TEST_F(ServiceClientTest, SlowRegistrationHitsItsTimeLimit) {
    // The limit of 200 ms is far below the 5 s the service takes, so the timeout must come first.
    ServiceClient impatient(endpoints(), identity, tokens, *http, systemNow,
                            {.authTimeout = 200ms, .requestTimeout = 200ms});
    service.setFault(path::kRegister, Fault::slow(5s));
    Status s = impatient.ensureAuth();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find("register-device"), std::string::npos) << s.error();
}

TEST_F(ServiceClientTest, AuthorisedRequestCarriesBearerAndContentTypeOnlyWithBody) {
    auto get = client.apiRequest("GET", path::kSubscription);
    ASSERT_TRUE(get) << get.error();
    EXPECT_EQ(get->status, 200);
    auto getRequest = service.lastRequest(path::kSubscription).value();
    EXPECT_EQ(getRequest.header("Authorization"), "Bearer " + tokens.loadTokens().access);
    // A request without a body must not announce a content type.
    EXPECT_FALSE(getRequest.header("Content-Type"));
    EXPECT_EQ(getRequest.body, "");

    auto post = client.apiRequest("POST", path::kSupport, R"({"message":"hi"})");
    ASSERT_TRUE(post);
    auto postRequest = service.lastRequest(path::kSupport).value();
    EXPECT_EQ(postRequest.header("Content-Type"), "application/json");
    EXPECT_EQ(postRequest.body, R"({"message":"hi"})");
}

TEST_F(ServiceClientTest, ExpiredTokensAreRenewedBeforeTheOneRequest) {
    storeTokens(expired("access"), fresh("refresh"));
    auto reply = client.apiRequest("GET", path::kServers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // The expiry is noticed locally, so the refresh goes first and the servers path is asked once,
    // without a 401 in between.
    EXPECT_EQ(service.calls(path::kRefresh), 1);
    EXPECT_EQ(service.calls(path::kServers), 1);
}

TEST_F(ServiceClientTest, RetryAfter401CarriesTheSameBodyAndANewToken) {
    ASSERT_TRUE(client.ensureAuth());
    std::string firstAccess = tokens.loadTokens().access;
    // Only the first reply is a 401, so the retry can succeed.
    service.setFault(path::kSupport, Fault::unauthorized(1));
    // Cyrillic, an ampersand and angle brackets would reveal a body that was escaped or re-encoded
    // on its way, in either attempt.
    const std::string body = R"({"message":"Не работает & <всё>"})";
    auto reply = client.apiRequest("POST", path::kSupport, body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);

    auto sent = service.requests(path::kSupport);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, body);
    EXPECT_EQ(sent[1].body, body);
    EXPECT_EQ(sent[1].method, "POST");
    EXPECT_EQ(sent[1].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + firstAccess);
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer " + tokens.loadTokens().access);
    // The first token had not expired by its own date; the 401 alone forces the renewal.
    EXPECT_NE(tokens.loadTokens().access, firstAccess);
    EXPECT_EQ(service.calls(path::kRefresh), 1);
    EXPECT_EQ(service.calls(path::kRegister), 1);  // the first ensureAuth only
}

TEST_F(ServiceClientTest, RetryRegistersWhenThereIsNoRefreshToken) {
    // The access token looks valid locally, so the first request goes out, and with no refresh
    // token the renewal after the 401 has to be a registration.
    storeTokens(fresh("access"), "");
    service.setFault(path::kConfig, Fault::unauthorized(1));
    auto config = client.apiGetJSON(path::kConfig);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(service.calls(path::kRegister), 1);
    EXPECT_EQ(service.calls(path::kRefresh), 0);
    EXPECT_EQ(service.calls(path::kConfig), 2);
}

TEST_F(ServiceClientTest, TwoUnauthorizedRepliesEndWithThePathAnd401) {
    // Given no count, this fault answers every request with 401, including the retry.
    service.setFault(path::kSubscription, Fault::unauthorized());
    auto raw = client.apiRequest("GET", path::kSubscription);
    ASSERT_TRUE(raw);
    // At this level a final 401 is an ordinary reply; apiGetJSON is what turns it into an error.
    EXPECT_EQ(raw->status, 401);
    EXPECT_EQ(service.calls(path::kSubscription), 2);

    auto decoded = client.apiGetJSON(path::kSubscription);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "/api/v1/subscription 401");
    EXPECT_EQ(service.calls(path::kSubscription), 4);  // never more than one retry
}

TEST_F(ServiceClientTest, GetJsonNeeds200) {
    struct Case {
        Fault fault;
        std::string error;  // empty: success
    };
    // The 201 case has a readable body and still fails, so the status is decided before the
    // content. Text after the JSON value is tolerated.
    const std::vector<Case> cases = {
        {Fault::reply("", 204), "/api/v1/subscription 204"},
        {Fault::reply(R"({"tier":"pro"})", 201), "/api/v1/subscription 201"},
        {Fault::withStatus(500), "/api/v1/subscription 500"},
        {Fault::reply(R"({"tier":"pro"} and more)"), ""},
    };
    for (const Case& c : cases) {
        service.setFault(path::kSubscription, c.fault);
        auto value = client.apiGetJSON(path::kSubscription);
        if (c.error.empty()) {
            ASSERT_TRUE(value) << value.error();
            EXPECT_EQ((*value)["tier"], "pro");
        } else {
            ASSERT_FALSE(value);
            EXPECT_EQ(value.error(), c.error);
        }
    }
    service.setFault(path::kSubscription, Fault::malformedJson());
    auto broken = client.apiGetJSON(path::kSubscription);
    ASSERT_FALSE(broken);
    // Only a fragment is compared, since the rest of the message comes from the parser.
    EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();
}

TEST_F(ServiceClientTest, FailedAuthorisationSendsNoRequest) {
    service.setFault(path::kRegister, Fault::withStatus(500));
    auto reply = client.apiRequest("POST", path::kLinkCode);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "register 500");
    // Without a token the request must not leave at all, and the caller gets the registration's
    // error instead.
    EXPECT_EQ(service.calls(path::kLinkCode), 0);
}

TEST_F(ServiceClientTest, SlowReplyHitsTheRequestTimeLimit) {
    ServiceClient impatient(endpoints(), identity, tokens, *http, systemNow,
                            {.authTimeout = 5s, .requestTimeout = 200ms});
    // Registration keeps its 5 s limit and is not slowed, so the 200 ms request limit is the one
    // that is hit. The path in the error confirms it.
    service.setFault(path::kServers, Fault::slow(5s));
    auto reply = impatient.apiGetJSON(path::kServers);
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().find("/api/v1/servers"), std::string::npos) << reply.error();
}

TEST_F(ServiceClientTest, ConcurrentRequestsShareOneTokenStore) {
    std::vector<std::jthread> threads;
    std::atomic<int> ok{0};
    // No token exists beforehand, so the threads also compete over the first registration.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i)
                if (auto r = client.apiGetJSON(path::kServers)) ++ok;
        });
    // Destroying the threads joins them, so the counters are final when they are read.
    threads.clear();
    EXPECT_EQ(ok.load(), 20);
    // Four threads with five requests each make the 20 above. The number of registrations is left
    // open, as several threads may find the store empty at the same time.
    EXPECT_GE(service.calls(path::kRegister), 1);
}

}  // namespace
}  // namespace velmo
