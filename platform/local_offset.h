#pragma once
// The local time zone's offset from UTC, from the system's time zone rules (daylight saving
// included).

#include <chrono>

namespace velmo {

// The local time zone's offset from UTC at `now`; zero when the system cannot tell.
std::chrono::minutes localUtcOffset(std::chrono::system_clock::time_point now);

}  // namespace velmo
