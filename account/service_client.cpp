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

Status ServiceClient::ensureAuth() {
    TokenPair pair = tokens_.loadTokens();
    auto now = clock_();
    // A token that is not made of JWT characters cannot be sent; it counts as expired.
    if (jwtCharsOnly(pair.access) && !jwtExpired(pair.access, now)) return {};
    if (jwtCharsOnly(pair.refresh) && !jwtExpired(pair.refresh, now) && refreshTokens(pair.refresh)) return {};
    return registerDevice();
}

Status ServiceClient::registerDevice() {
    auto id = identity_.getDeviceID();
    if (!id) return Error{id.error()};
    return exchangeTokens("register", "/api/auth/register-device", JsonMap{{"device_id", *id}});
}

Status ServiceClient::refreshTokens(const std::string& refreshToken) {
    return exchangeTokens("refresh", "/api/v1/auth/refresh", JsonMap{{"refresh_token", refreshToken}});
}

Status ServiceClient::exchangeTokens(std::string_view what, std::string_view path, const JsonMap& body) {
    HttpRequest request;
    request.method = "POST";
    request.url = endpoints_.serviceApiBase + std::string(path);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = toJson(body);
    request.timeout = options_.authTimeout;
    request.maxRedirects = 0;  // a redirect is not followed: its status is the answer
    auto reply = http_.send(request);
    if (!reply) return Error{reply.error()};
    if (reply->status != 200) return Error{std::string(what) + " " + std::to_string(reply->status)};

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
                                               std::optional<std::string> body) {
    if (Status auth = ensureAuth(); !auth) return Error{auth.error()};
    TokenPair pair = tokens_.loadTokens();
    auto reply = sendAuthorised(method, path, body, pair.access);
    if (!reply || reply->status != 401) return reply;

    // One recovery, whatever its outcome, then one more attempt with what the cache holds now.
    if (!pair.refresh.empty()) {
        (void)refreshTokens(pair.refresh);
    } else {
        (void)registerDevice();
    }
    return sendAuthorised(method, path, body, tokens_.loadTokens().access);
}

Result<JsonMap> ServiceClient::apiGetJSON(std::string_view path) {
    auto reply = apiRequest("GET", path);
    if (!reply) return Error{reply.error()};
    if (reply->status != 200) return Error{std::string(path) + " " + std::to_string(reply->status)};
    return readServiceReply(reply->body);
}

}  // namespace velmo
