// The JWT expiry reader and the header-safety check, fed raw tokens.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "account/jwt.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view token(reinterpret_cast<const char*>(data), size);
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'760'000'000));
    const bool expiredNow = jwtExpired(token, now);
    // Expiry never goes backwards in time: a token expired now stays expired later.
    if (expiredNow && !jwtExpired(token, now + std::chrono::hours(24 * 365))) std::abort();
    (void)jwtExpired(token, std::chrono::system_clock::time_point{});
    (void)jwtExpired(token, std::chrono::system_clock::time_point::max());
    (void)jwtExpired(token, std::chrono::system_clock::time_point::min());
    (void)jwtCharsOnly(token);
    return 0;
}
