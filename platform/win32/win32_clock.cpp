// The machine's clocks: steady_clock for durations and waits, the system clock with the local
// time zone's offset (the system's time zone rules, daylight saving included) for wall-clock
// stamps.

#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "common/clock.h"

namespace velmo {

namespace {

// The local time zone's offset from UTC at `now`.
std::chrono::minutes localOffset(std::chrono::system_clock::time_point now) {
    // 100-ns intervals since 1601-01-01 (FILETIME) from the Unix epoch of system_clock.
    const auto since1970 = std::chrono::duration_cast<std::chrono::duration<long long, std::ratio<1, 10000000>>>(
        now.time_since_epoch());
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

class SystemClock final : public Clock {
public:
    MonotonicTime monotonicNow() const override { return std::chrono::steady_clock::now(); }

    LocalTime localNow() const override {
        LocalTime t;
        const auto now = std::chrono::system_clock::now();
        t.utc = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
        t.offset = localOffset(now);
        return t;
    }

    bool waitFor(std::chrono::nanoseconds duration, std::stop_token stop) override {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // Nothing notifies cv but the stop request: the predicate turns true only on a stop.
        return !cv.wait_for(lock, stop, duration, [&] { return stop.stop_requested(); });
    }
};

}  // namespace

std::unique_ptr<Clock> makeSystemClock() { return std::make_unique<SystemClock>(); }

}  // namespace velmo
