#pragma once
// Plain TCP reachability, for readiness checks and pings. The address is only ever a host and a
// port: never a URL, a path or a command.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.h"

namespace velmo {

// Opens a TCP connection to host:port within `limit` (name resolution included) and closes it
// again. Returns how long the connect took, or why it failed.
Result<std::chrono::milliseconds> tcpConnect(const std::string& host, int port, std::chrono::milliseconds limit);

// A TCP listener on 127.0.0.1, handed over to the HTTP server library, which owns it from then on.
struct LoopbackListener {
    std::intptr_t handle = -1;  // the system's socket handle
    int port = 0;               // the port it listens on
};

// Listens on 127.0.0.1:port (0: a port the system picks) with room for `backlog` pending
// connections. No other program can listen on the same port beside it, but a restart takes the
// port over the closed connections an earlier run left at once. The handle is not inherited by
// child processes. Fails with the system's reason, e.g. "bind: Address already in use".
Result<LoopbackListener> listenLoopback(int port, int backlog);

}  // namespace velmo
