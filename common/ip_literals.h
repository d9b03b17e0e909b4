#pragma once
// Address literals, read with the system's own parser (defined in platform/ip_literals.cpp).

#include <string_view>

namespace velmo {

// True when `text` is an IPv4 address in dotted form (four decimal parts).
bool isIpv4Literal(std::string_view text);
// True when `text` is an IPv6 address literal (without brackets).
bool isIpv6Literal(std::string_view text);
// True when `text` is an address literal of the loopback network: 127.0.0.0/8 or ::1.
bool isLoopbackAddress(std::string_view text);

}  // namespace velmo
