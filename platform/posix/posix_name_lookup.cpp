/*
 * Resolves a host name with the blocking system resolver and returns its IPv4 and IPv6 addresses
 * as text, in the resolver's order.
 */
#include "platform/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace velmo {

Result<std::vector<std::string>> resolveHost(const std::string& host) {
    if (host.empty()) return Error{"empty host name"};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo can list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
        return Error{"lookup " + host + ": " + ::gai_strerror(rc)};
    std::vector<std::string> out;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* addr = nullptr;
        if (ai->ai_family == AF_INET) addr = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
        if (ai->ai_family == AF_INET6) addr = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
        // INET6_ADDRSTRLEN also covers the shorter IPv4 text; other address families leave `addr`
        // null and are skipped.
        if (addr && ::inet_ntop(ai->ai_family, addr, text, sizeof text)) out.emplace_back(text);
    }
    ::freeaddrinfo(found);
    if (out.empty()) return Error{"lookup " + host + ": no addresses"};
    return out;
}

}  // namespace velmo
