#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "platform/lookup_until.h"
#include "platform/win32/win32_sockets.h"
#include "platform/win32/win32_text.h"

namespace velmo {

namespace win32 {
// The static is initialised once, even with several threads calling, and a failure is remembered:
// later calls return false without another try.
bool ensureWinsock() {
    static const bool ready = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

// The socket errors a reader meets most, in the words the C library uses for them (the
// system's own message table may lack them, as Wine's does), with the Winsock code.
std::string socketErrorText(int code) {
    // A refused connection, for example, reads "Connection refused (10061)". Codes outside the
    // list take the system's own text.
    const char* text = nullptr;
    switch (code) {
        case WSAEADDRINUSE: text = "Address already in use"; break;
        case WSAEADDRNOTAVAIL: text = "Cannot assign requested address"; break;
        case WSAEACCES: text = "Permission denied"; break;
        case WSAECONNREFUSED: text = "Connection refused"; break;
        case WSAECONNRESET: text = "Connection reset by peer"; break;
        case WSAETIMEDOUT: text = "Connection timed out"; break;
        case WSAENETUNREACH: text = "Network is unreachable"; break;
        case WSAEHOSTUNREACH: text = "No route to host"; break;
        case WSAHOST_NOT_FOUND: text = "Name or service not known"; break;
        case WSATRY_AGAIN: text = "Temporary failure in name resolution"; break;
        case WSANO_DATA: text = "No address associated with hostname"; break;
        default: return errorText(static_cast<unsigned long>(code));
    }
    return std::string(text) + " (" + std::to_string(code) + ")";
}
}  // namespace win32

namespace {

using SteadyClock = std::chrono::steady_clock;

// The addresses of host:port, found by `deadline`. Address literals need no resolver; a name
// goes to the system resolver, waited for until the deadline at most.
Result<ADDRINFOW*> resolveUntil(const std::string& host, int port, SteadyClock::time_point deadline) {
    // On success the caller owns the list and must release it with FreeAddrInfoW.
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    const std::wstring wideHost = win32::toWide(host);
    const std::wstring service = std::to_wstring(port);
    ADDRINFOW* found = nullptr;
    // With AI_NUMERICHOST nothing is sent to a name server, so this call can run outside the timed
    // lookup. Its failure only means that the host is not a literal.
    hints.ai_flags = AI_NUMERICHOST;
    if (GetAddrInfoW(wideHost.c_str(), service.c_str(), &hints, &found) == 0) return found;
    hints.ai_flags = 0;

    // The lookup captures copies of the host, service and hints, so it does not depend on this
    // function's locals.
    return velmo::lookupUntil<ADDRINFOW>(
        "lookup " + host, deadline,
        [wideHost, service, hints](ADDRINFOW** result) {
            return GetAddrInfoW(wideHost.c_str(), service.c_str(), &hints, result);
        },
        [](ADDRINFOW* result) { FreeAddrInfoW(result); }, [](int rc) { return win32::socketErrorText(rc); });
}

SOCKET openSocket(int family, int type, int protocol) {
    // Overlapped, so that Asio's completion port can take it; never inherited by a child.
    return WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

Result<std::chrono::milliseconds> tcpConnect(const std::string& host, int port, std::chrono::milliseconds limit) {
    const auto start = SteadyClock::now();
    const auto deadline = start + limit;
    if (host.empty() || port <= 0 || port > 65535) return Error{"bad address"};
    if (!win32::ensureWinsock()) return Error{"connect " + host + ": Winsock is not available"};

    auto lookedUp = resolveUntil(host, port, deadline);
    if (!lookedUp) return Error{lookedUp.error()};
    ADDRINFOW* found = *lookedUp;

    std::string lastError = "no address";
    for (ADDRINFOW* ai = found; ai; ai = ai->ai_next) {
        SOCKET s = openSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s == INVALID_SOCKET) {
            lastError = win32::socketErrorText(WSAGetLastError());
            continue;
        }
        u_long nonBlocking = 1;
        ioctlsocket(s, FIONBIO, &nonBlocking);
        int rc = ::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
        int error = rc == 0 ? 0 : WSAGetLastError();
        if (rc != 0 && error == WSAEWOULDBLOCK) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
            WSAPOLLFD p{};
            p.fd = s;
            p.events = POLLWRNORM;
            rc = left > 0 ? WSAPoll(&p, 1, static_cast<INT>(left)) : 0;
            if (rc == 1) {
                int err = 0;
                int len = sizeof err;
                getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
                if (err == 0 && (p.revents & (POLLERR | POLLHUP))) err = WSAECONNREFUSED;
                rc = err == 0 ? 0 : -1;
                error = err;
            } else {
                error = rc == 0 ? WSAETIMEDOUT : WSAGetLastError();
                rc = -1;
            }
        }
        closesocket(s);
        if (rc == 0) {
            FreeAddrInfoW(found);
            return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
        }
        lastError = win32::socketErrorText(error);
        if (SteadyClock::now() >= deadline) break;
    }
    FreeAddrInfoW(found);
    return Error{"connect " + host + ":" + std::to_string(port) + ": " + lastError};
}

// Port 0 lets the system choose a free port. On success the caller owns the socket and must close
// it.
Result<LoopbackListener> listenLoopback(int port, int backlog) {
    if (port < 0 || port > 65535) return Error{"bad port"};
    if (!win32::ensureWinsock()) return Error{"socket: Winsock is not available"};
    SOCKET s = openSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return Error{"socket: " + win32::socketErrorText(WSAGetLastError())};
    // No other socket may bind the same port beside this one, whatever options it sets;
    // never SO_REUSEADDR, which on Windows would let another program take the port over.
    BOOL yes = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The first failure skips the later steps, and its text is built before closesocket can change
    // the last error.
    std::string problem;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        problem = "bind: " + win32::socketErrorText(WSAGetLastError());
    else if (::listen(s, backlog) != 0)
        problem = "listen: " + win32::socketErrorText(WSAGetLastError());
    int len = sizeof addr;
    // Reads the bound address back, which is how the port chosen for a request of 0 becomes known.
    if (problem.empty() && getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        problem = "getsockname: " + win32::socketErrorText(WSAGetLastError());
    if (!problem.empty()) {
        closesocket(s);
        return Error{problem};
    }
    return LoopbackListener{static_cast<std::intptr_t>(s), ntohs(addr.sin_port)};
}

}  // namespace velmo
