/*
 * Judges a token by its text alone, before the service client sends it or trades it for a new
 * pair. A token wrongly taken as live costs little on a request, since the service's 401 starts
 * the client's recovery.
 */
#include "account/jwt.h"

#include <cstdint>

#include "common/base64.h"
#include "common/json.h"

namespace velmo {
bool jwtExpired(std::string_view token, std::chrono::system_clock::time_point now) {
    size_t first = token.find('.');
    if (first == std::string_view::npos) return true;
    size_t second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return true;

    std::string payload(token.substr(first + 1, second - first - 1));
    for (char& c : payload) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    // A length of 6 becomes 8 here, so the next test no longer matches and padding is added once
    // at most.
    if (payload.size() % 4 == 2) payload += "==";
    if (payload.size() % 4 == 3) payload += "=";

    auto bytes = base64Decode(payload);
    if (!bytes) return false;  // an unreadable payload counts as not expired

    std::int64_t exp = 0;
    Status read = readJsonRecord(*bytes, [&](JsonFields& f) { f.read("exp", exp); });
    // Zero stands for a missing "exp" as well as a stated 0.
    if (!read || exp == 0) return false;

    // With exp 1000 and the 30 s margin, 969 still passes (999 < 1000) and 970 is expired.
    std::int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // now >= exp - margin, written so that no extreme exp can overflow.
    return nowSeconds + kExpiryMargin.count() >= exp;
}

// Checks characters, not structure: "..." passes here and is left to jwtExpired.
bool jwtCharsOnly(std::string_view token) {
    if (token.empty()) return false;
    for (char c : token) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace velmo
