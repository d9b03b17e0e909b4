#pragma once
// Outgoing HTTP. The logic talks to HttpClient; the real one is libcurl.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace velmo {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;            // sent as given; no body when empty optional
    std::chrono::milliseconds timeout{0};       // overall limit; 0 means none
    int maxRedirects = 0;                       // 0: redirects are not followed; at most 10
    // When not empty, the request goes through this proxy ("http://127.0.0.1:2080",
    // "socks5h://..."), whatever the client's transport.
    std::string proxy;
    // The reply body is counted (HttpResponse::bodyBytes) but not kept.
    bool discardBody = false;
};

struct HttpResponse {
    int status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t bodyBytes = 0;  // bytes of the body received, kept or not

    // First header of that name (letter case ignored), or empty.
    std::string header(std::string_view name) const;
};

// Which way requests leave the machine.
enum class Transport {
    Ordinary,  // honours the proxy environment variables
    Direct,    // never uses any proxy
};

class HttpClient {
public:
    virtual ~HttpClient() = default;

    // A reply of any status is a success; transport failures (connect, TLS, time limit) are errors.
    virtual Result<HttpResponse> send(const HttpRequest& request) = 0;

    // Sends the request and hands each line of the reply body (without its line feed) to
    // `onLine` as it arrives, until the body ends, `onLine` answers false, the time limit
    // passes or `stop` is requested. Returns the status, or the error that ended the transfer
    // (a requested stop or a false from `onLine` is not an error).
    virtual Result<int> streamLines(const HttpRequest& request,
                                    const std::function<bool(std::string_view)>& onLine,
                                    std::stop_token stop) = 0;
};

std::unique_ptr<HttpClient> makeCurlHttpClient(Transport transport);

}  // namespace velmo
