#pragma once
// Winsock's start-up, done once per process before the first socket call.

namespace velmo::win32 {

// True when Winsock is ready (WSAStartup 2.2 succeeded, once for the whole process).
bool ensureWinsock();

}  // namespace velmo::win32
