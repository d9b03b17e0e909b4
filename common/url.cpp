#include "common/url.h"

#include <cctype>

#include "common/json.h"
#include "common/ip_literals.h"
#include "common/web_url.h"

namespace velmo {
namespace {

// Bytes no address handed on may hold, whatever a parser would make of them.
bool hasForbiddenBytes(std::string_view text) {
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        // The unsigned cast matters: where char is signed, UTF-8 bytes from 0x80 up would be
        // negative and count as control characters.
        if (c <= 0x20 || c == 0x7f || c == '\\') return true;
    }
    for (size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1))
        if (at + 2 < text.size() && text[at + 1] == '0' && text[at + 2] == '0') return true;
    return false;
}

}  // namespace

std::optional<UrlParts> parseUrl(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    UrlParts parts;
    for (char c : url.substr(0, sep)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
        parts.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string_view rest = url.substr(sep + 3);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    parts.rest = end == std::string_view::npos ? "" : std::string(rest.substr(end));
    // The last '@' ends the userinfo, so "a@b@host" yields "host". The cut at '/', '?' or '#' came
    // first, so an '@' in the path plays no part.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        parts.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            parts.port = std::string(after.substr(1));
        }
    } else {
        auto colon = authority.rfind(':');
        parts.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) parts.port = std::string(authority.substr(colon + 1));
    }
    for (char c : parts.port)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    if (parts.host.empty()) return std::nullopt;
    return parts;
}

bool isLoopbackHost(std::string_view host) {
    if (equalsIgnoreCase(host, "localhost")) return true;
    // "[::1]" becomes "::1", because the address parser takes no brackets.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return isLoopbackAddress(host);
}

std::optional<std::string> webUrlToOpen(std::string_view text) {
    if (text.empty() || hasForbiddenBytes(text)) return std::nullopt;
    auto url = parseWebUrl(text);
    // The bytes are checked again because the parser's rewrite, not the input, is what gets handed
    // on.
    if (!url || url->host.empty() || hasForbiddenBytes(url->whole)) return std::nullopt;
    return url->whole;
}

bool redirectTargetAllowed(std::string_view url) {
    auto parsed = parseWebUrl(url);
    if (!parsed) return false;
    return parsed->scheme == "https" || isLoopbackHost(parsed->host);
}

}  // namespace velmo
