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

}  // namespace velmo
