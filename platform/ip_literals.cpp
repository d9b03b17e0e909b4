// Address literals, read with the system's own parser.

#include "common/ip_literals.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <string>

namespace velmo {

// inet_pton needs a terminated string, which a string_view does not promise, hence the copy; it
// returns 1 only for a well-formed address.
bool isIpv4Literal(std::string_view text) {
    in_addr v4{};
    return inet_pton(AF_INET, std::string(text).c_str(), &v4) == 1;
}

bool isIpv6Literal(std::string_view text) {
    in6_addr v6{};
    return inet_pton(AF_INET6, std::string(text).c_str(), &v6) == 1;
}

bool isLoopbackAddress(std::string_view text) {
    const std::string h(text);
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

}  // namespace velmo
