// The local time zone's offset, from the C library's time zone data.

#include <ctime>

#include "platform/local_offset.h"

namespace velmo {

std::chrono::minutes localUtcOffset(std::chrono::system_clock::time_point now) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    if (localtime_r(&secs, &local)) return std::chrono::minutes(local.tm_gmtoff / 60);
    return {};
}

}  // namespace velmo
