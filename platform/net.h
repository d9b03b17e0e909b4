#pragma once
// Plain TCP reachability, for readiness checks and pings. The address is only ever a host and a
// port: never a URL, a path or a command.

#include <chrono>
#include <string>

#include "common/result.h"

namespace velmo {

// Opens a TCP connection to host:port within `limit` (name resolution included) and closes it
// again. Returns how long the connect took, or why it failed.
Result<std::chrono::milliseconds> tcpConnect(const std::string& host, int port, std::chrono::milliseconds limit);

}  // namespace velmo
