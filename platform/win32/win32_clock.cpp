// The local time zone's offset, from the system's time zone rules (daylight saving included).

#include <windows.h>

#include "platform/local_offset.h"

namespace velmo {

std::chrono::minutes localUtcOffset(std::chrono::system_clock::time_point now) {
    // 100-ns intervals since 1601-01-01 (FILETIME) from the Unix epoch of system_clock.
    const auto since1970 =
        std::chrono::duration_cast<std::chrono::duration<long long, std::ratio<1, 10000000>>>(now.time_since_epoch());
    const unsigned long long ticks = static_cast<unsigned long long>(since1970.count()) + 116444736000000000ULL;
    FILETIME utcFile{static_cast<DWORD>(ticks & 0xffffffffu), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc{}, local{};
    if (!FileTimeToSystemTime(&utcFile, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return {};
    FILETIME localFile{};
    if (!SystemTimeToFileTime(&local, &localFile)) return {};
    const auto localTicks = (static_cast<long long>(localFile.dwHighDateTime) << 32) | localFile.dwLowDateTime;
    const auto utcTicks = (static_cast<long long>(utcFile.dwHighDateTime) << 32) | utcFile.dwLowDateTime;
    // Both were truncated to milliseconds the same way: round to whole minutes.
    const long long diffMs = (localTicks - (utcTicks - utcTicks % 10000)) / 10000;
    return std::chrono::minutes((diffMs + (diffMs >= 0 ? 30000 : -30000)) / 60000);
}

}  // namespace velmo
