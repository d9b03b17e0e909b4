#include "api/request_gate.h"

#include <iterator>
#include <string>

#include "api/http_reply.h"

namespace velmo::api {

bool hostIsOurs(std::string_view host, int port) {
    const std::string portText = std::to_string(port);
    constexpr std::string_view kLoopback = "127.0.0.1:";
    constexpr std::string_view kLocalhost = "localhost:";
    auto named = [&](std::string_view prefix, bool anyCase) {
        if (host.size() != prefix.size() + portText.size() || host.substr(prefix.size()) != portText) return false;
        return anyCase ? equalsIgnoreCase(host.substr(0, prefix.size()), prefix)
                       : host.substr(0, prefix.size()) == prefix;
    };
    return named(kLoopback, false) || named(kLocalhost, true);
}

bool carriesToken(const Request& req, Access access, const ApiToken* token) {
    if (!token || access == Access::Open) return true;
    // Exactly one header, or (where allowed, and only without any header) exactly one query
    // parameter. Two values could be read differently by whoever looks at them next.
    const auto headers = req.headers.equal_range(ApiToken::kHeader);
    const auto headerCount = std::distance(headers.first, headers.second);
    if (headerCount == 1) return token->matches(headers.first->second);
    if (headerCount > 1 || access != Access::TokenOrQuery) return false;
    const auto params = req.params.equal_range(std::string(ApiToken::kQueryParam));
    return std::distance(params.first, params.second) == 1 && token->matches(params.first->second);
}

Refusal refusalOf(const Request& req, int port, Access access, const ApiToken* token) {
    // Only our own names for this listener: a page of another site that rebinds its name to
    // 127.0.0.1 still sends its own Host and is turned away.
    if (!hostIsOurs(req.header("Host"), port)) return Refusal::Host;
    // A browser names where a request comes from: only our own page, or the user typing the
    // address, gets through, whatever the method (an <img> pointing at a route is a GET too).
    // Opening the page itself from a link elsewhere is a top-level navigation and stays allowed.
    if (auto site = req.headers.find("Sec-Fetch-Site"); site != req.headers.end()) {
        const bool ownOrTyped = site->second == "same-origin" || site->second == "none";
        const bool opensThePage = req.path == "/" && req.header("Sec-Fetch-Mode") == "navigate";
        if (!ownOrTyped && !opensThePage) return Refusal::CrossSite;
    }
    // Requests that change something come only from our own page or from no page at all.
    if (req.method != "GET" && req.method != "HEAD") {
        if (auto origin = req.headers.find("Origin"); origin != req.headers.end()) {
            const std::string portText = std::to_string(port);
            if (origin->second != "http://127.0.0.1:" + portText && origin->second != "http://localhost:" + portText)
                return Refusal::Origin;
        }
    }
    // And only from someone who holds this run's token: the user's window, their own tools, a
    // second copy. Any other program or account on this machine reaches the port too.
    if (!carriesToken(req, access, token)) return Refusal::Token;
    return Refusal::None;
}

}  // namespace velmo::api
