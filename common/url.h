#pragma once
// Just enough URL handling for origins and addresses the client builds or is given.

#include <optional>
#include <string>
#include <string_view>

namespace velmo {

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // without brackets for IPv6 literals
    std::string port;    // empty when not given
    std::string rest;    // path, query and fragment, from the first '/', '?' or '#'
};

// Parses an absolute URL "scheme://[userinfo@]host[:port][rest]"; nullopt when it is not one.
std::optional<UrlParts> parseUrl(std::string_view url);

// True for "localhost", 127.0.0.0/8 and ::1.
bool isLoopbackHost(std::string_view host);

// An address to hand to the desktop's opener: `text` must be a well-formed absolute http or
// https URL with a host, as the system's URL parser reads it; the result is the parser's own
// rewrite of it (scheme and host in lower case). Refused (nullopt): control characters (line
// breaks, NUL), blanks, backslashes, an escaped NUL ("%00"), other schemes, no host.
std::optional<std::string> webUrlToOpen(std::string_view text);

// True when `url` is https, or http to a loopback host: the only places a redirect may lead.
bool redirectTargetAllowed(std::string_view url);

}  // namespace velmo
