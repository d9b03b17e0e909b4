#pragma once
// Winsock's start-up, done once per process before the first socket call.

#include <string>

namespace velmo::win32 {

// True when Winsock is ready (WSAStartup 2.2 succeeded, once for the whole process).
bool ensureWinsock();

// A Winsock error code as text: the C library's words for the common ones, else the system's
// message; the code follows in parentheses.
std::string socketErrorText(int code);

}  // namespace velmo::win32
