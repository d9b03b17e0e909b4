#include "platform/linux/proxy_address.h"

#include <charconv>

#include "common/trim.h"

namespace velmo {
namespace {

std::optional<int> parsePort(std::string_view text) {
    text = trimmed(text, kBlanks);
    int port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

}  // namespace

std::optional<ProxyEndpoint> parseProxyAddress(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto port = parsePort(address.substr(colon + 1));
    if (!port) return std::nullopt;
    return ProxyEndpoint{std::string(address.substr(0, colon)), *port};
}

std::optional<ProxyEndpoint> parseProxyValue(std::string_view value) {
    value = trimmed(value, kBlanks);
    if (auto scheme = value.find("://"); scheme != std::string_view::npos) value.remove_prefix(scheme + 3);
    while (!value.empty() && value.back() == '/') value.remove_suffix(1);
    if (auto at = value.rfind('@'); at != std::string_view::npos) value.remove_prefix(at + 1);
    if (auto blank = value.find(' '); blank != std::string_view::npos) {
        auto port = parsePort(value.substr(blank + 1));
        std::string_view host = trimmed(value.substr(0, blank), kBlanks);
        if (!port || host.empty()) return std::nullopt;
        // "http://host:port 8080": the blank's port is the one KDE uses.
        if (auto colon = host.rfind(':');
            colon != std::string_view::npos && host.find(']') == std::string_view::npos && host.find(':') == colon)
            host = host.substr(0, colon);
        return ProxyEndpoint{std::string(host), *port};
    }
    return parseProxyAddress(value);
}

}  // namespace velmo
