#pragma once
// Time as the client sees it: a monotonic clock for durations and waits, and the local wall
// clock with its UTC offset for stamps the user reads. Subsystems take a Clock& so tests can
// move time by hand instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace velmo {

// An instant together with the local UTC offset in force at it.
struct LocalTime {
    std::chrono::sys_time<std::chrono::nanoseconds> utc{};
    std::chrono::minutes offset{0};  // local time minus UTC

    bool operator==(const LocalTime&) const = default;
};

// The calendar fields of a LocalTime as they read on a local wall clock.
struct CivilTime {
    int year = 0;
    int month = 0;  // 1..12
    int day = 0;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::int64_t nanos = 0;  // 0..999999999
};

CivilTime civilTime(const LocalTime& t);

// RFC 3339 text of the local wall-clock time: "2025-03-07T14:05:09.25+03:00". The fraction has
// up to nine digits with trailing zeros dropped and is left out when zero; the offset is "Z"
// for UTC, else a sign with hours and minutes.
std::string formatRfc3339(const LocalTime& t);
// Reads RFC 3339 text ("T" or "t" between date and time; "Z", "z" or ±hh:mm). The offset is
// kept as written, so civilTime() of the result gives back the fields of the text.
std::optional<LocalTime> parseRfc3339(std::string_view text);

class Clock {
public:
    using MonotonicTime = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;

    // Never goes back; for durations and deadlines.
    virtual MonotonicTime monotonicNow() const = 0;
    // The wall-clock time now, with the local offset.
    virtual LocalTime localNow() const = 0;
    // Waits `duration` of this clock's monotonic time, or until `stop` is requested. True when
    // the time ran out, false when the stop came first (also when it was requested already).
    virtual bool waitFor(std::chrono::nanoseconds duration, std::stop_token stop) = 0;

    // Whole milliseconds of this clock's monotonic time since `since`.
    std::int64_t millisecondsSince(MonotonicTime since) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(monotonicNow() - since).count();
    }
};

// The machine's clocks and time zone (implemented in the platform layer).
std::unique_ptr<Clock> makeSystemClock();

// A clock whose time moves only when told to: tests and the demo drive it by hand.
// Thread-safe.
class ManualClock final : public Clock {
public:
    explicit ManualClock(LocalTime start = LocalTime{std::chrono::sys_days{std::chrono::year{2025} / 3 / 7}, {}});

    MonotonicTime monotonicNow() const override;
    LocalTime localNow() const override;
    bool waitFor(std::chrono::nanoseconds duration, std::stop_token stop) override;

    // Moves both the monotonic and the wall clock forward, waking waits that are due.
    void advance(std::chrono::nanoseconds by);
    // Sets the wall clock (and its offset) without moving the monotonic clock.
    void setLocal(LocalTime now);
    // How many threads are inside waitFor right now.
    int waiters() const;
    // How many waits have begun since the clock was made: a driver that moves the clock on can
    // tell the next wait from the one it has just ended.
    long long waitsBegun() const;
    // Blocks until at least `count` threads are inside waitFor, or `limit` of real time passed;
    // true when they are.
    bool awaitWaiters(int count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    mutable std::mutex mutex_;  // guards every field below
    mutable std::condition_variable_any changed_;
    MonotonicTime mono_{std::chrono::hours(1)};
    LocalTime local_;
    int waiters_ = 0;
    long long waitsBegun_ = 0;
};

}  // namespace velmo
