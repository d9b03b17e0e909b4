#pragma once
// What the client reads from a JWT: only the expiry of its payload. Signatures are the
// service's business; the client never verifies them.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// The wall clock, injectable so that expiry decisions can be tested.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
inline std::chrono::system_clock::time_point systemNow() { return std::chrono::system_clock::now(); }

// How long before its stated expiry a token is already treated as expired.
inline constexpr std::chrono::seconds kExpiryMargin{30};

// True when `token` must be treated as expired at `now`:
//  - it does not split at "." into exactly three parts: expired;
//  - its payload is not base64url (after padding a 4k+2 length with "==" and a 4k+3 length
//    with "=") or not a JSON object with a non-zero integer "exp": not expired;
//  - otherwise expired from exp - 30 s on, in whole Unix seconds.
bool jwtExpired(std::string_view token, std::chrono::system_clock::time_point now);

// True when `token` is not empty and holds only the characters a JWT is made of: the base64url
// alphabet (A-Z, a-z, 0-9, "-", "_") and ".". Only such a token may go into a request header;
// anything else (a line break above all) could add headers of its own.
bool jwtCharsOnly(std::string_view token);

}  // namespace velmo
