#include "account/service_client.h"

namespace velmo {

Result<JsonMap> readServiceReply(std::string_view body) {
    auto parsed = readJson(body);
    if (parsed) return parsed;
    std::string why = parsed.error();
    // The parser quotes the text it read last; that text is the reply's own.
    if (auto at = why.find("; last read"); at != std::string::npos) why.erase(at);
    return Error{why};
}

ServiceClient::ServiceClient(Endpoints endpoints, DeviceIdentity& identity, TokenStore& tokens, HttpClient& http,
                             WallClock clock, ServiceClientOptions options)
    : endpoints_(std::move(endpoints)),
      identity_(identity),
      tokens_(tokens),
      http_(http),
      clock_(std::move(clock)),
      options_(options) {}

namespace {
// Records why a request failed, for a caller that asked.
void note(ServiceFault* fault, ServiceFault what) {
    if (fault) *fault = what;
}
}  // namespace

Status ServiceClient::ensureAuth(ServiceFault* fault) {
    TokenPair pair = tokens_.loadTokens();
    auto now = clock_();
    // A token that is not made of JWT characters cannot be sent; it counts as expired.
    if (jwtCharsOnly(pair.access) && !jwtExpired(pair.access, now)) return {};
    if (jwtCharsOnly(pair.refresh) && !jwtExpired(pair.refresh, now) && refreshTokens(pair.refresh)) return {};
    return registerDevice(fault);
}

Status ServiceClient::registerDevice(ServiceFault* fault) {
    auto id = identity_.getDeviceID();
    if (!id) {
        note(fault, ServiceFault::Other);
        return Error{id.error()};
    }
    return exchangeTokens("register", "/api/auth/register-device", JsonMap{{"device_id", *id}}, fault);
}

Status ServiceClient::refreshTokens(const std::string& refreshToken) {
    return exchangeTokens("refresh", "/api/v1/auth/refresh", JsonMap{{"refresh_token", refreshToken}});
}

Status ServiceClient::exchangeTokens(std::string_view what, std::string_view path, const JsonMap& body,
                                     ServiceFault* fault) {
    HttpRequest request;
    request.method = "POST";
    request.url = endpoints_.serviceApiBase + std::string(path);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = toJson(body);
    request.timeout = options_.authTimeout;
    request.maxRedirects = 0;  // a redirect is not followed: its status is the answer
    auto reply = http_.send(request);
    if (!reply) {
        note(fault, ServiceFault::Unreachable);
        return Error{reply.error()};
    }
    if (reply->status != 200) {
        note(fault, ServiceFault::ErrorStatus);
        return Error{std::string(what) + " " + std::to_string(reply->status)};
    }
    note(fault, ServiceFault::Other);  // whatever fails from here on is the reply's

    auto parsed = readServiceReply(reply->body);
    if (!parsed) return Error{parsed.error()};
    std::string access, refresh;
    JsonFields fields(*parsed);
    fields.read("access_token", access).read("refresh_token", refresh);
    if (!fields.status()) return fields.status();
    // A 200 without an access token would leave the device with nothing to authorise with
    // while reporting success; treat it as the failure it is and keep the pair we have.
    if (access.empty()) return Error{std::string(what) + ": no access token in the reply"};
    // Tokens go into request headers later: refuse any that could carry a header of its own.
    if (!jwtCharsOnly(access) || (!refresh.empty() && !jwtCharsOnly(refresh)))
        return Error{std::string(what) + ": the reply's token holds characters a JWT cannot hold"};
    tokens_.saveTokens(std::move(access), std::move(refresh));
    return {};
}

Result<HttpResponse> ServiceClient::sendAuthorised(std::string_view method, std::string_view path,
                                                   const std::optional<std::string>& body,
                                                   const std::string& access) {
    HttpRequest request;
    request.method = std::string(method);
    request.url = endpoints_.serviceApiBase + std::string(path);
    // A request without a body carries no content type at all.
    if (body) request.headers.emplace_back("Content-Type", "application/json");
    // Only a token of JWT characters goes into the header; without one the service answers 401,
    // which leads to the one recovery below.
    if (jwtCharsOnly(access)) request.headers.emplace_back("Authorization", "Bearer " + access);
    request.body = body;
    request.timeout = options_.requestTimeout;
    return http_.send(request);
}

Result<HttpResponse> ServiceClient::apiRequest(std::string_view method, std::string_view path,
                                               std::optional<std::string> body, ServiceFault* fault) {
    if (Status auth = ensureAuth(fault); !auth) return Error{auth.error()};
    note(fault, ServiceFault::Unreachable);  // what a failed send below means
    TokenPair pair = tokens_.loadTokens();
    auto reply = sendAuthorised(method, path, body, pair.access);
    if (!reply || reply->status != 401) return reply;

    // One recovery, whatever its outcome, then one more attempt with what the cache holds now.
    if (!pair.refresh.empty()) {
        (void)refreshTokens(pair.refresh);
    } else {
        (void)registerDevice();
    }
    auto again = sendAuthorised(method, path, body, tokens_.loadTokens().access);
    note(fault, ServiceFault::Unreachable);  // the recovery's own fault is not this request's
    return again;
}

Result<JsonMap> ServiceClient::apiGetJSON(std::string_view path, ServiceFault* fault) {
    auto reply = apiRequest("GET", path, std::nullopt, fault);
    if (!reply) return Error{reply.error()};
    if (reply->status != 200) {
        note(fault, ServiceFault::ErrorStatus);
        return Error{std::string(path) + " " + std::to_string(reply->status)};
    }
    note(fault, ServiceFault::Other);
    return readServiceReply(reply->body);
}

}  // namespace velmo
