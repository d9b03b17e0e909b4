#pragma once
// The system's URL parser, for addresses the client hands on or follows: libcurl's on Linux,
// WinHttpCrackUrl on Windows. The client's own rules sit above it in common/url.cpp.

#include <optional>
#include <string>
#include <string_view>

namespace velmo {

struct WebUrl {
    std::string scheme;  // "http" or "https"
    std::string host;    // may keep the brackets of an IPv6 literal
    std::string whole;   // the parser's own rewrite of the address (scheme and host in lower case)
};

// Reads an absolute http or https URL; nullopt when the parser refuses it or for any other scheme.
std::optional<WebUrl> parseWebUrl(std::string_view url);

}  // namespace velmo
