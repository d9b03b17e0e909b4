#pragma once
// The client's side of the service API: it keeps the device authorised (registration, refresh)
// and sends authorised requests on its behalf, recovering once from a 401.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "account/device_identity.h"
#include "account/jwt.h"
#include "account/token_store.h"
#include "common/endpoints.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/result.h"

namespace velmo {

struct ServiceClientOptions {
    // Registration and refresh: long enough for a slow mobile link, short enough that a dead
    // service cannot hold a connect attempt for long.
    std::chrono::milliseconds authTimeout{15'000};
    // Every authorised request, reading the reply included.
    std::chrono::milliseconds requestTimeout{20'000};
};

// Why a request to the service failed, where a caller explains it: the request never reached
// the service (connect, name lookup, TLS, time limit), the service answered with an error
// status, or anything else (an unusable reply, no device id).
enum class ServiceFault { Unreachable, ErrorStatus, Other };

class ServiceClient {
public:
    // `http` should be the ordinary transport (it honours the proxy environment, never the
    // system proxy the client itself sets). No lock of its own: the token store has one.
    ServiceClient(Endpoints endpoints, DeviceIdentity& identity, TokenStore& tokens, HttpClient& http,
                  WallClock clock = systemNow, ServiceClientOptions options = {});

    // Makes sure the cache holds an access token that is not expired: nothing when it already
    // does; else a refresh when the refresh token is still valid; else (or when the refresh
    // fails) a new registration, whose error is the one returned (and its fault put in `fault`
    // when given).
    Status ensureAuth(ServiceFault* fault = nullptr);
    // Trades the device id for a new token pair and saves it. Errors: the device id's, the
    // transport's, the reply's decoding, or "register <status>" for any status but 200.
    Status registerDevice(ServiceFault* fault = nullptr);
    // Trades `refreshToken` for a new pair and saves it; errors as registerDevice, with "refresh".
    Status refreshTokens(const std::string& refreshToken);

    // Sends an authorised request to the service API (`path` is appended to the base as it
    // is). A body is sent as application/json. A 401 leads to one refresh (or registration when
    // there is no refresh token) and one more attempt, whose outcome is returned as it is.
    // A reply of any status is a success.
    Result<HttpResponse> apiRequest(std::string_view method, std::string_view path,
                                    std::optional<std::string> body = std::nullopt, ServiceFault* fault = nullptr);
    // GET `path`; the first JSON value of a 200 reply, else "<path> <status>" or the error
    // (its fault put in `fault` when given).
    Result<JsonMap> apiGetJSON(std::string_view path, ServiceFault* fault = nullptr);

    const Endpoints& endpoints() const { return endpoints_; }

private:
    Status exchangeTokens(std::string_view what, std::string_view path, const JsonMap& body,
                          ServiceFault* fault = nullptr);
    Result<HttpResponse> sendAuthorised(std::string_view method, std::string_view path,
                                        const std::optional<std::string>& body, const std::string& access);

    const Endpoints endpoints_;
    DeviceIdentity& identity_;
    TokenStore& tokens_;
    HttpClient& http_;
    const WallClock clock_;
    const ServiceClientOptions options_;
};

// Reads a service reply as JSON. A syntax error is described without quoting the reply, whose
// text may hold tokens or connection secrets.
Result<JsonMap> readServiceReply(std::string_view body);

}  // namespace velmo
