/*
 * Times TCP connections to a host and opens listening sockets on the IPv4 loopback address. A
 * connection attempt first resolves the host, then tries the addresses one after another until one
 * accepts; a single deadline, fixed at entry, covers both stages. The connected socket is closed
 * at once, since only the elapsed time is returned, whereas a listening socket is handed to the
 * caller open.
 */
#include "platform/net.h"
#include "platform/lookup_until.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmo {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The addresses of host:port, found by `deadline`. Address literals need no resolver; a name
// goes to the system resolver, waited for until the deadline at most.
Result<addrinfo*> resolveUntil(const std::string& host, int port, SteadyClock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    const std::string service = std::to_string(port);
    addrinfo* found = nullptr;
    hints.ai_flags = AI_NUMERICHOST;
    // On success the caller owns the list and must release it with freeaddrinfo.
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0) return found;
    hints.ai_flags = 0;

    return velmo::lookupUntil<addrinfo>(
        "lookup " + host, deadline,
        [host, service, hints](addrinfo** result) {
            return ::getaddrinfo(host.c_str(), service.c_str(), &hints, result);
        },
        [](addrinfo* result) { ::freeaddrinfo(result); }, [](int rc) { return std::string(::gai_strerror(rc)); });
}

}  // namespace

Result<std::chrono::milliseconds> tcpConnect(const std::string& host, int port, std::chrono::milliseconds limit) {
    const auto start = SteadyClock::now();
    const auto deadline = start + limit;
    if (host.empty() || port <= 0 || port > 65535) return Error{"bad address"};

    auto lookedUp = resolveUntil(host, port, deadline);
    if (!lookedUp) return Error{lookedUp.error()};
    addrinfo* found = *lookedUp;

    std::string lastError = "no address";
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        // Non-blocking, so that connect returns at once and the wait happens in poll, which takes
        // a time limit.
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastError = std::strerror(errno);
            continue;
        }
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            // What the lookup and earlier addresses used is gone: with a limit of 3000 ms and 1200
            // ms spent, about 1800 remain. Less than a whole millisecond truncates to 0 and counts
            // as a timeout without polling.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
            pollfd p{fd, POLLOUT, 0};
            rc = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
            if (rc == 1) {
                // A refused connection also ends the poll with 1, so only SO_ERROR tells success
                // from failure.
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                rc = err == 0 ? 0 : -1;
                if (err) errno = err;
            } else {
                if (rc == 0) errno = ETIMEDOUT;  // the limit passed (poll errors keep their errno)
                rc = -1;
            }
        }
        // close may overwrite errno, so the reason is saved first.
        const int savedErrno = errno;
        ::close(fd);
        if (rc == 0) {
            ::freeaddrinfo(found);
            // Counted from entry, so the name lookup is included; a fast local connection can give
            // 0.
            return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
        }
        // Each failure replaces the previous one, so the final message names the last address's
        // reason.
        lastError = std::strerror(savedErrno);
        if (SteadyClock::now() >= deadline) break;
    }
    ::freeaddrinfo(found);
    return Error{"connect " + host + ":" + std::to_string(port) + ": " + lastError};
}

Result<LoopbackListener> listenLoopback(int port, int backlog) {
    if (port < 0 || port > 65535) return Error{"bad port"};
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error{std::string("socket: ") + std::strerror(errno)};
    // SO_REUSEADDR, never SO_REUSEPORT: on Linux it lets the port be bound over connections in
    // TIME_WAIT, while a second listener on the same port is still refused.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string problem;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        problem = std::string("bind: ") + std::strerror(errno);
    else if (::listen(fd, backlog) != 0)
        problem = std::string("listen: ") + std::strerror(errno);
    // With port 0 the kernel picks a free port at bind; getsockname writes the actual one into
    // `addr`, from which the result is filled.
    socklen_t len = sizeof addr;
    if (problem.empty() && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        problem = std::string("getsockname: ") + std::strerror(errno);
    if (!problem.empty()) {
        ::close(fd);
        return Error{problem};
    }
    return LoopbackListener{fd, ntohs(addr.sin_port)};
}

}  // namespace velmo
