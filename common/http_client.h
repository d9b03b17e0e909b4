#pragma once
// Outgoing HTTP. The logic talks to HttpClient; the real one is libcurl on Linux
// (platform/posix/curl_http_client.cpp) and WinHTTP on Windows (platform/win32/winhttp_client.cpp).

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

// The largest reply body kept by default; a longer one ends the transfer with an error.
inline constexpr std::size_t kDefaultMaxReplyBytes = 4u << 20;  // 4 MiB

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;       // sent as given; no body when empty optional
    std::chrono::milliseconds timeout{0};  // overall limit; 0 means none
    // 0: redirects are not followed (a 3xx comes back as the reply); at most 10. A redirect is
    // followed only to https, or to plain http on a loopback host; any other target ends the
    // transfer with an error.
    int maxRedirects = 0;
    // send(): the reply body may hold at most this many bytes; streamLines(): one line may.
    std::size_t maxReplyBytes = kDefaultMaxReplyBytes;
    // When not empty, the request goes through this proxy ("http://127.0.0.1:2080",
    // "socks5h://..."), whatever the client's transport.
    std::string proxy;
    // The reply body is counted (HttpResponse::bodyBytes) but not kept, and not capped.
    bool discardBody = false;
};

struct HttpResponse {
    int status = 0;
    std::string body;
    std::size_t bodyBytes = 0;  // bytes of the body received, kept or not
    std::vector<std::pair<std::string, std::string>> headers;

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

    // A reply of any status is a success; transport failures (connect, TLS, time limit), a
    // refused redirect and a body over the request's cap are errors.
    virtual Result<HttpResponse> send(const HttpRequest& request) = 0;

    // Sends the request and hands each line of the reply body (without its line feed) to
    // `onLine` as it arrives, until the body ends, `onLine` answers false, the time limit
    // passes or `stop` is requested. Returns the status, or the error that ended the transfer
    // (a requested stop or a false from `onLine` is not an error).
    virtual Result<int> streamLines(const HttpRequest& request, const std::function<bool(std::string_view)>& onLine,
                                    std::stop_token stop) = 0;
};

// The platform's client, leaving the machine the given way.
std::unique_ptr<HttpClient> makeHttpClient(Transport transport);

}  // namespace velmo
