#include "api/account_routes.h"

#include "api/http_reply.h"

namespace velmo::api {
JsonRecord fallbackSubscription() {
    JsonRecord s;
    s["expiresAt"] = nullptr;
    s["isActive"] = true;
    s["tier"] = "free";
    s["trialEndsAt"] = nullptr;
    return s;
}

JsonRecord fallbackServers(const std::string& fallbackServerHost) {
    JsonRecord server;
    server["city"] = "Amsterdam";
    server["country"] = "Netherlands";
    server["countryCode"] = "NL";
    server["host"] = fallbackServerHost;
    server["id"] = "nl-1";
    server["isRecommended"] = true;
    return JsonRecord::array({server});
}

void handleSubscription(const Request&, Response& res, ServiceClient& service) {
    auto subscription = service.apiGetJSON("/api/v1/subscription");
    if (subscription && subscription->is_object()) return replyJson(res, *subscription);
    replyJson(res, fallbackSubscription());
}

void handleServers(const Request&, Response& res, ServiceClient& service) {
    auto servers = service.apiGetJSON("/api/v1/servers");
    if (servers) return replyJson(res, *servers);
    replyJson(res, fallbackServers(service.endpoints().fallbackServerHost));
}

void handleLinkCode(const Request& req, Response& res, ServiceClient& service) {
    if (!requireMethod(req, res, "POST")) return;
    auto reply = service.apiRequest("POST", "/api/v1/link/generate-code");
    if (!reply) return replyError(res, 502, reply.error());
    res.status = reply->status;
    res.setContent(reply->body, "application/json");
}

void handleMTProto(const Request&, Response& res, ServiceClient& service) {
    auto proxy = service.apiGetJSON("/api/v1/proxy/mtproto");
    if (proxy && proxy->is_object()) return replyJson(res, *proxy);
    replyError(res, 503, "MTProto недоступен");
}

void handleSupport(const Request& req, Response& res, ServiceClient& service) {
    if (!requireMethod(req, res, "POST")) return;
    std::string message;
    Status read = readJsonRecord(req.body, [&](JsonFields& f) { f.read("message", message); });
    if (!read || message.empty()) return replyError(res, 400, "message required");

    auto reply = service.apiRequest("POST", "/api/v1/support", toJson(JsonMap{{"message", message}}));
    if (!reply) return replyError(res, 502, reply.error());
    // The service's body is relayed as plain text: never labelled as a document a browser
    // would render in the local API's origin.
    res.status = reply->status;
    if (reply->body.empty()) return;
    res.setContent(reply->body, "text/plain; charset=utf-8");
    res.setHeader("X-Content-Type-Options", "nosniff");
}

void handleUpdates(const Request&, Response& res, UpdateChecker& updates) { replyJson(res, updates.check()); }

}  // namespace velmo::api
