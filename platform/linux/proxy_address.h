#pragma once
// "host:port" as the desktop proxy settings store it: a host and a port apart.

#include <optional>
#include <string>
#include <string_view>

namespace velmo {

struct ProxyEndpoint {
    std::string host;
    int port = 0;
    bool operator==(const ProxyEndpoint&) const = default;
};

// Splits "host:port" at the last colon; nullopt when either part is missing or the port is not
// a number in 1..65535.
std::optional<ProxyEndpoint> parseProxyAddress(std::string_view address);

// The host and port that a desktop's proxy value names, in any of the forms the settings dialogs
// write: "127.0.0.1:2080", "http://127.0.0.1:2080/", "socks://127.0.0.1 2080" (KDE puts a blank
// before the port). nullopt when the value names no port.
std::optional<ProxyEndpoint> parseProxyValue(std::string_view value);

}  // namespace velmo
