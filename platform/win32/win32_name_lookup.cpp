/*
 * Resolves a host name to its IPv4 and IPv6 addresses as text, in the order the system lists them.
 * The call blocks until the resolver answers. Success means at least one address, since an empty
 * list is reported as an error.
 */
#include "platform/name_lookup.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "platform/win32/win32_sockets.h"
#include "platform/win32/win32_text.h"

namespace velmo {

Result<std::vector<std::string>> resolveHost(const std::string& host) {
    if (host.empty()) return Error{"empty host name"};
    if (!win32::ensureWinsock()) return Error{"lookup " + host + ": Winsock is not available"};
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps an address from being listed once per protocol.
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* found = nullptr;
    if (int rc = GetAddrInfoW(win32::toWide(host).c_str(), nullptr, &hints, &found); rc != 0)
        return Error{"lookup " + host + ": " + win32::socketErrorText(rc)};
    std::vector<std::string> out;
    for (ADDRINFOW* ai = found; ai; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* addr = nullptr;
        if (ai->ai_family == AF_INET) addr = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
        if (ai->ai_family == AF_INET6) addr = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
        // Other address families leave addr null and are skipped.
        if (addr && inet_ntop(ai->ai_family, addr, text, sizeof text)) out.emplace_back(text);
    }
    FreeAddrInfoW(found);
    if (out.empty()) return Error{"lookup " + host + ": no addresses"};
    return out;
}

}  // namespace velmo
