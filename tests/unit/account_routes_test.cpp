#include "api/account_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "api/api_server.h"
#include "tests/doubles/stand_in_service.h"
#include "tests/doubles/temp_dir.h"

namespace velmo {
namespace {

using api::fallbackServers;
using api::fallbackSubscription;
using testing::Fault;
using testing::StandInService;
using testing::TempDir;
namespace path = testing::service_path;

// The six account routes on a real loopback listener, wired to one service client.
class LocalApi {
public:
    // The lambdas capture the two reference parameters by reference, which binds them to the
    // caller's objects and not to the constructor's frame. Both objects must therefore outlive
    // this LocalApi.
    LocalApi(ServiceClient& service, UpdateChecker& updates)
        : server_({
              {"", [](const api::Request&, api::Response& res) { res.status = 404; }},
              {"/api/subscription", [&](auto& req, auto& res) { handleSubscription(req, res, service); }},
              {"/api/servers", [&](auto& req, auto& res) { handleServers(req, res, service); }},
              {"/api/link-code", [&](auto& req, auto& res) { handleLinkCode(req, res, service); }},
              {"/api/mtproto", [&](auto& req, auto& res) { handleMTProto(req, res, service); }},
              {"/api/support", [&](auto& req, auto& res) { handleSupport(req, res, service); }},
              {"/api/updates", [&](auto& req, auto& res) { handleUpdates(req, res, updates); }},
          }) {
        // The port is chosen while binding, so the client can be built only afterwards. A failed
        // bind throws because gtest's ASSERT macros return from the function, which a constructor
        // does not allow.
        auto bound = server_.bindAnyPort();
        if (!bound) throw std::runtime_error(bound.error());
        server_.start();
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_.port());
    }

    // Both operators hand out the HTTP client, so a test writes api->Get(...) and goes through the
    // socket instead of calling a handler directly.
    httplib::Client& operator*() { return *client_; }
    httplib::Client* operator->() { return client_.get(); }

private:
    // Members are destroyed in reverse order, so the client goes before the server it talks to.
    api::ApiServer server_;
    std::unique_ptr<httplib::Client> client_;
};

class AccountRoutesTest : public ::testing::Test {
protected:
    static Endpoints endpointsFor(const std::string& origin) {
        Endpoints e;
        e.serviceApiBase = origin;
        e.siteUrl = origin;
        e.fallbackServerHost = "nl.fallback.example";
        return e;
    }

    StandInService service;
    TempDir tmp;
    AppDir dir{tmp.path()};
    DeviceIdentity identity{dir};
    TokenStore tokens{dir};
    std::unique_ptr<HttpClient> http = makeHttpClient(Transport::Direct);
    ServiceClient client{endpointsFor(service.baseUrl()), identity, tokens, *http};
    UpdateChecker updates{endpointsFor(service.baseUrl()), *http};
    LocalApi api{client, updates};

    // The same routes with the service unreachable.
    ServiceClient deadClient{endpointsFor("http://127.0.0.1:1"), identity, tokens, *http};
    // With nothing expected to listen on that loopback port, calls fail while connecting, which is
    // a different path from an upstream error status.
    UpdateChecker deadUpdates{endpointsFor("http://127.0.0.1:1"), *http};
    LocalApi deadApi{deadClient, deadUpdates};
};

TEST_F(AccountRoutesTest, ServiceUpRelaysItsObjects) {
    JsonMap subscription = StandInService::defaultSubscription();
    // An unknown field holding an integer, a fraction and a string shows that the route passes on
    // the whole object and not just the fields it knows.
    subscription["extra"] = JsonMap{{"nested", JsonMap::array({1, 2.5, "x"})}};
    service.setSubscription(subscription);
    const std::vector<std::pair<const char*, JsonMap>> cases = {
        {"/api/subscription", subscription},
        {"/api/servers", StandInService::defaultServers()},
        {"/api/mtproto",
         JsonMap{{"link", "tg://proxy?server=203.0.113.40&port=443&secret=ee0123456789abcdef0123456789abcdef"}}},
    };
    for (const auto& [route, expected] : cases) {
        for (bool post : {false, true}) {  // any method
            auto res = post ? api->Post(route, "", "application/json") : api->Get(route);
            ASSERT_TRUE(res) << route;
            EXPECT_EQ(res->status, 200) << route;
            EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
            EXPECT_EQ(res->body, toJsonReply(expected)) << route;
        }
    }
}

TEST_F(AccountRoutesTest, ServerListAsAnObjectIsRelayedUnchanged) {
    // The fault wraps the same list in an object under "servers". The handler must neither unwrap
    // it nor take it for a failure and send the fallback.
    service.setFault(path::kServers, Fault::objectInsteadOfArray());
    auto res = api->Get("/api/servers");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, toJsonReply(JsonMap{{"servers", StandInService::defaultServers()}}));
}

TEST_F(AccountRoutesTest, ServiceDownGivesTheFallbacks) {
    auto sub = deadApi->Get("/api/subscription");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->status, 200);
    // Compared byte for byte: keys in alphabetical order, explicit nulls and a closing line break
    // are part of the reply.
    EXPECT_EQ(sub->body, "{\"expiresAt\":null,\"isActive\":true,\"tier\":\"free\",\"trialEndsAt\":null}\n");
    EXPECT_EQ(sub->get_header_value("Content-Type"), "application/json");

    auto servers = deadApi->Get("/api/servers");
    ASSERT_TRUE(servers);
    EXPECT_EQ(servers->status, 200);
    EXPECT_EQ(servers->body,
              "[{\"city\":\"Amsterdam\",\"country\":\"Netherlands\",\"countryCode\":\"NL\","
              "\"host\":\"nl.fallback.example\",\"id\":\"nl-1\",\"isRecommended\":true}]\n");

    // There is no built-in proxy link to fall back on, so this route reports 503 in plain text
    // where the two above still answer 200.
    auto mt = deadApi->Get("/api/mtproto");
    ASSERT_TRUE(mt);
    EXPECT_EQ(mt->status, 503);
    EXPECT_EQ(mt->body, "MTProto недоступен\n");
    EXPECT_EQ(mt->get_header_value("Content-Type"), "text/plain; charset=utf-8");

    // Both routes get the same body; the message is there so that /api/support passes its own
    // check and reaches the service call. The error names register-device, the step that fails
    // first when the service cannot be reached.
    for (const char* route : {"/api/link-code", "/api/support"}) {
        auto res = deadApi->Post(route, R"({"message":"hello"})", "application/json");
        ASSERT_TRUE(res) << route;
        EXPECT_EQ(res->status, 502) << route;
        EXPECT_NE(res->body.find("register-device"), std::string::npos) << res->body;
    }
    EXPECT_EQ(service.totalCalls(), 0);
}

TEST_F(AccountRoutesTest, UpstreamFailuresOtherThanTransport) {
    // A non-200 or a reply of the wrong shape counts as a failure for the decoded routes.
    service.setFault(path::kSubscription, Fault::arrayInsteadOfObject());
    // The fallback is recognised by a single field: tier "free" here, and id "nl-1" for the server
    // list below.
    EXPECT_EQ(readJson(api->Get("/api/subscription")->body).value()["tier"], "free");
    service.setFault(path::kSubscription, Fault::malformedJson());
    EXPECT_EQ(readJson(api->Get("/api/subscription")->body).value()["tier"], "free");
    service.setFault(path::kServers, Fault::withStatus(500));
    EXPECT_EQ(readJson(api->Get("/api/servers")->body).value()[0]["id"], "nl-1");
    service.setFault(path::kMtproto, Fault::arrayInsteadOfObject());
    EXPECT_EQ(api->Get("/api/mtproto")->status, 503);
    // A refused authorization ends in the same 503 as a reply of the wrong shape; the upstream 401
    // is not shown to the caller.
    service.setFault(path::kMtproto, Fault::unauthorized());
    EXPECT_EQ(api->Get("/api/mtproto")->status, 503);
}

// A bare null is valid JSON, so it gets through parsing and has to be caught by the check for an
// object.
TEST_F(AccountRoutesTest, NullRepliesGiveTheFallbacks) {
    service.setFault(path::kSubscription, Fault::reply("null"));
    service.setFault(path::kMtproto, Fault::reply("null"));
    service.setFault(path::kServers, Fault::reply("null"));
    auto sub = api->Get("/api/subscription");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->status, 200);
    EXPECT_EQ(sub->body, toJsonReply(fallbackSubscription()));
    auto mt = api->Get("/api/mtproto");
    ASSERT_TRUE(mt);
    EXPECT_EQ(mt->status, 503);
    EXPECT_EQ(mt->body, "MTProto недоступен\n");
    // The server list takes any JSON value, null included: relayed as the service sent it.
    auto servers = api->Get("/api/servers");
    ASSERT_TRUE(servers);
    EXPECT_EQ(servers->status, 200);
    EXPECT_EQ(servers->body, "null\n");
}

TEST_F(AccountRoutesTest, DeeplyNestedRepliesAreFailuresNotCrashes) {
    // Valid JSON nested 100000 levels deep. A parser that recursed without a limit could use up
    // the stack on it, so the depth has to be refused while parsing.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (const char* p : {path::kSubscription, path::kServers, path::kMtproto, path::kRelease})
        service.setFault(p, Fault::reply(deep));
    EXPECT_EQ(api->Get("/api/subscription")->body, toJsonReply(fallbackSubscription()));
    EXPECT_EQ(api->Get("/api/servers")->body, toJsonReply(fallbackServers("nl.fallback.example")));
    EXPECT_EQ(api->Get("/api/mtproto")->status, 503);
    // A manifest that cannot be parsed reads as "no update", not as an error.
    EXPECT_EQ(api->Get("/api/updates")->body, "{\"available\":false}\n");
    // Nesting up to the limit is still relayed whole.
    const std::string deepest = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
    service.setFault(path::kServers, Fault::reply(deepest));
    // Exactly kJsonMaxDepth levels are accepted, so the limit is inclusive. Empty nested arrays
    // have one compact spelling, which is why the reply equals the input plus the line break.
    EXPECT_EQ(api->Get("/api/servers")->body, deepest + "\n");
}

TEST_F(AccountRoutesTest, OversizedRepliesAreFailures) {
    // Two brackets and two quotes around kDefaultMaxReplyBytes characters make the reply 4 bytes
    // too long. It is valid JSON otherwise, so size is the one reason to refuse it.
    const std::string huge = "[\"" + std::string(kDefaultMaxReplyBytes, 'x') + "\"]";
    service.setFault(path::kServers, Fault::reply(huge));
    service.setFault(path::kLinkCode, Fault::reply(huge));
    EXPECT_EQ(api->Get("/api/servers")->body, toJsonReply(fallbackServers("nl.fallback.example")));
    auto link = api->Post("/api/link-code", "", "application/json");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->status, 502);
    // The reason for the failure reaches the caller in the 502 body. The message is cut to 200
    // characters so that a wrongly relayed reply does not flood the test log.
    EXPECT_NE(link->body.find("reply body larger than"), std::string::npos) << link->body.substr(0, 200);
}

// No fixture: nothing here needs a server.
TEST(AccountRoutes, BuiltInFallbackServerHasNoHostUnlessTheBuildSetsOne) {
    // An empty host: picking that entry sets no server override.
    EXPECT_EQ(Endpoints{}.fallbackServerHost, builtInFallbackServerHost());
    // dump() adds no line break, unlike the replies sent by the routes. The host key stays in the
    // entry even when it is empty.
    EXPECT_EQ(
        fallbackServers("").dump(),
        R"([{"city":"Amsterdam","country":"Netherlands","countryCode":"NL","host":"","id":"nl-1","isRecommended":true}])");
}

TEST_F(AccountRoutesTest, UpdateCheckFollowsRedirectsOnlyToHttpsOrLoopback) {
    // Redirected to itself once (loopback http): followed, and the manifest's version is read.
    service.setFault(path::kRelease, Fault::redirect(service.baseUrl() + path::kRelease, 302, 1));
    auto res = api->Get("/api/updates");
    ASSERT_TRUE(res);
    auto body = readJson(res->body).value();
    EXPECT_EQ(body["version"], VELMO_VERSION);
    EXPECT_EQ(body["available"], false);
    // One call for the redirect and one for the manifest it led to.
    EXPECT_EQ(service.calls(path::kRelease), 2);

    // Plain http to a host that is not loopback: refused before any request is made there.
    service.setFault(path::kRelease, Fault::redirect("http://192.0.2.1/win/release.json"));
    res = api->Get("/api/updates");
    ASSERT_TRUE(res);
    // A refused redirect looks to the caller like any other failed check: no update available, and
    // no hint of the reason.
    EXPECT_EQ(res->body, "{\"available\":false}\n");
}

TEST_F(AccountRoutesTest, UpdateCheckReportsTheManifestVersion) {
    // This version has to differ from VELMO_VERSION, or "available" would be false here.
    JsonMap manifest{{"version", "3.12"}, {"url", "https://velmovpn.com/dl"}, {"changes", "Новое"}};
    service.setRelease(manifest);
    auto body = readJson(api->Get("/api/updates")->body).value();
    EXPECT_EQ(body["version"], "3.12");
    EXPECT_EQ(body["available"], true);
    EXPECT_EQ(body["url"], "https://velmovpn.com/dl");
    // The same manifest with the running version turns "available" to false. Asking again straight
    // away must show the change, so an earlier result may not be reused.
    manifest["version"] = VELMO_VERSION;
    service.setRelease(manifest);
    body = readJson(api->Get("/api/updates")->body).value();
    EXPECT_EQ(body["version"], VELMO_VERSION);
    EXPECT_EQ(body["available"], false);
}

TEST_F(AccountRoutesTest, LinkCodeRelaysStatusAndBodyByteForByte) {
    auto res = api->Post("/api/link-code", "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // No line break is added here, unlike the routes that decode the reply and write it anew.
    EXPECT_EQ(res->body, R"({"code":"VLM-4821","expiresIn":600})");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    auto upstream = service.lastRequest(path::kLinkCode).value();
    // The caller's content type is not passed on: the upstream request is built afresh, with no
    // body and so no type for one.
    EXPECT_EQ(upstream.body, "");
    EXPECT_FALSE(upstream.header("Content-Type"));

    // The blank after the closing brace would be lost if the reply were decoded and written again,
    // so it proves the bytes are copied.
    service.setFault(path::kLinkCode, Fault::reply(R"({"error":"too many codes"} )", 429));
    res = api->Post("/api/link-code", "", "application/json");
    EXPECT_EQ(res->status, 429);
    EXPECT_EQ(res->body, R"({"error":"too many codes"} )");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");

    service.setFault(path::kLinkCode, Fault::unauthorized());  // both attempts: relayed as it is
    EXPECT_EQ(api->Post("/api/link-code", "", "application/json")->status, 401);
}

TEST_F(AccountRoutesTest, LinkCodeAndSupportArePostOnly) {
    for (const char* route : {"/api/link-code", "/api/support"}) {
        for (const char* method : {"GET", "PUT", "DELETE"}) {
            // A hand-built request lets the method vary in a loop; httplib's Get, Put and Delete
            // are separate calls.
            httplib::Request req;
            req.method = method;
            req.path = route;
            auto res = api->send(req);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 405) << method << " " << route;
            EXPECT_EQ(res->body, "\n");
        }
    }
    // Not even a registration call goes out for a refused method.
    EXPECT_EQ(service.totalCalls(), 0);
}

TEST_F(AccountRoutesTest, SupportNeedsAMessageBeforeAnyCall) {
    // An empty message, a missing one, text that is not JSON, an empty body, a number in place of
    // the text, and an array in place of the object all end in the same 400.
    for (const char* body : {R"({"message":""})", "{}", "not json", "", R"({"message":5})", "[\"hi\"]"}) {
        auto res = api->Post("/api/support", body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << body;
        EXPECT_EQ(res->body, "message required\n");
    }
    EXPECT_EQ(service.totalCalls(), 0);
}

TEST_F(AccountRoutesTest, SupportForwardsOnlyTheMessageAndRelaysTheReply) {
    auto res = api->Post("/api/support", R"({"Message":"Не подключается <b>", "email":"x@y"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"ok":true,"ticket":1})");
    EXPECT_EQ(service.lastRequest(path::kSupport)->body, R"({"message":"Не подключается \u003cb\u003e"})");
    // The reply is labelled plain text even when it holds JSON. Together with nosniff, checked
    // below, this keeps a browser from rendering an upstream HTML error page as a page of the
    // local API.
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");

    service.setFault(path::kSupport, Fault::reply("<html>down</html>", 500));
    res = api->Post("/api/support", R"({"message":"hi"})", "application/json");
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "<html>down</html>");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
}

TEST_F(AccountRoutesTest, UpdateCheck) {
    struct Case {
        const char* name;
        Fault fault;
        // Written without the closing line break, which the comparison below adds.
        std::string expected;
    };
    // The "extra" field is missing from the expected replies: this route picks out known fields,
    // where the subscription route relays them all.
    auto manifest = [](const char* version) {
        return Fault::reply(std::string(R"({"version":")") + version +
                            R"(","url":"https://velmovpn.com/dl","changes":"Быстрее","extra":1})");
    };
    // "available" means different from the running version, not newer: an older number and the
    // same number with a "v" in front both count. The fixed numbers must therefore differ from
    // VELMO_VERSION. Missing url or changes become empty strings, but a version that is empty or
    // not a string makes the whole check fail.
    const std::vector<Case> cases = {
        {"same version", manifest(VELMO_VERSION),
         R"({"available":false,"changes":"Быстрее","url":"https://velmovpn.com/dl","version":")" VELMO_VERSION R"("})"},
        {"newer version", manifest("3.12"),
         R"({"available":true,"changes":"Быстрее","url":"https://velmovpn.com/dl","version":"3.12"})"},
        {"older version", manifest("3.10"),
         R"({"available":true,"changes":"Быстрее","url":"https://velmovpn.com/dl","version":"3.10"})"},
        {"spelled differently", manifest("v" VELMO_VERSION),
         R"({"available":true,"changes":"Быстрее","url":"https://velmovpn.com/dl","version":"v)" VELMO_VERSION R"("})"},
        {"only a version", Fault::reply(R"({"version":"4.0"})"),
         R"({"available":true,"changes":"","url":"","version":"4.0"})"},
        {"404", Fault::withStatus(404), R"({"available":false})"},
        {"500", Fault::withStatus(500), R"({"available":false})"},
        {"not JSON", Fault::malformedJson(), R"({"available":false})"},
        {"empty version", manifest(""), R"({"available":false})"},
        {"version of the wrong type", Fault::reply(R"({"version":3.12})"), R"({"available":false})"},
    };
    for (const Case& c : cases) {
        service.setFault(path::kRelease, c.fault);
        auto res = api->Get("/api/updates");
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, 200) << c.name;
        EXPECT_EQ(res->body, c.expected + "\n") << c.name;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    }
    // The release request carries no access token, unlike what the account calls need.
    EXPECT_FALSE(service.lastRequest(path::kRelease)->header("Authorization"));

    auto down = deadApi->Get("/api/updates");
    ASSERT_TRUE(down);
    EXPECT_EQ(down->body, "{\"available\":false}\n");
}

TEST_F(AccountRoutesTest, RepliesNeverCarryTokensOrTheDeviceId) {
    // A 401 together with a failing refresh takes the link-code call down its error path, where a
    // careless message could quote a token.
    service.setFault(path::kLinkCode, Fault::unauthorized());
    service.setFault(path::kRefresh, Fault::withStatus(500));
    std::vector<std::string> bodies;
    for (const char* route : {"/api/subscription", "/api/servers", "/api/mtproto", "/api/updates"})
        bodies.push_back(api->Get(route)->body);
    bodies.push_back(api->Post("/api/link-code", "", "application/json")->body);
    bodies.push_back(api->Post("/api/support", R"({"message":"m"})", "application/json")->body);
    // The dead chain is included because its 502 body carries error text made locally.
    bodies.push_back(deadApi->Post("/api/support", R"({"message":"m"})", "application/json")->body);
    // Read after the calls, so these are the tokens that the requests above left in the store.
    TokenPair pair = tokens.loadTokens();
    std::string id = identity.getDeviceID().value();
    // An empty string is found at position 0 of any text, so without a stored token the searches
    // below would fail for the wrong reason.
    ASSERT_FALSE(pair.access.empty());
    for (const auto& body : bodies) {
        EXPECT_EQ(body.find(pair.access), std::string::npos) << body;
        EXPECT_EQ(body.find(pair.refresh), std::string::npos) << body;
        EXPECT_EQ(body.find(id), std::string::npos) << body;
    }
}

}  // namespace
}  // namespace velmo
