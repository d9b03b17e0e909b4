#include "common/clock.h"

#include <thread>

#include <gtest/gtest.h>

namespace velmo {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// LocalTime holds a UTC instant, so the offset is subtracted: 14:05:09 at +180 min is stored as
// 11:05:09 UTC.
LocalTime at(sys_days day, nanoseconds since, minutes offset) {
    // `since` is the local wall-clock time of `day`.
    return LocalTime{day + since - offset, offset};
}

TEST(Rfc3339, FractionAndOffsetRules) {
    const sys_days day = 2025y / March / 7;
    struct Case {
        LocalTime t;
        const char* text;
    };
    // Trailing zeros of a fraction are dropped, so 250 ms is written .25 and 100 us .0001, while 1
    // ns needs all nine digits. A zero offset is written Z.
    const Case cases[] = {
        {at(day, 14h + 5min + 9s, 0min), "2025-03-07T14:05:09Z"},
        {at(day, 14h + 5min + 9s + 250ms, 180min), "2025-03-07T14:05:09.25+03:00"},
        {at(day, 14h + 5min + 9s + 1ns, -330min), "2025-03-07T14:05:09.000000001-05:30"},
        {at(day, 0h + 123456789ns, 60min), "2025-03-07T00:00:00.123456789+01:00"},
        {at(day, 23h + 59min + 59s + 100us, 0min), "2025-03-07T23:59:59.0001Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatRfc3339(c.t), c.text);
        auto back = parseRfc3339(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(*back, c.t) << c.text;
    }
}

TEST(Rfc3339, ReadingKeepsTheWrittenOffsetAndCalendarFields) {
    auto t = parseRfc3339("2025-01-31T23:30:00+03:00");
    ASSERT_TRUE(t);
    const CivilTime c = civilTime(*t);
    EXPECT_EQ(c.year, 2025);
    EXPECT_EQ(c.month, 1);
    EXPECT_EQ(c.day, 31);
    EXPECT_EQ(c.hour, 23);
    EXPECT_EQ(t->offset, 180min);
    EXPECT_EQ(t->utc, sys_days{2025y / January / 31} + 20h + 30min);
    EXPECT_EQ(formatRfc3339(*t), "2025-01-31T23:30:00+03:00");
    // Lower-case t and z are accepted, but the output is normalised, so .500z comes back as .5Z.
    EXPECT_EQ(formatRfc3339(*parseRfc3339("2025-01-31t23:30:00.500z")), "2025-01-31T23:30:00.5Z");
}

TEST(Rfc3339, RejectsWhatIsNotAStamp) {
    for (const char* bad :
         {"", "2025-01-31", "2025-01-31T23:30:00", "2025-13-01T00:00:00Z", "2025-02-30T00:00:00Z",
          "2025-01-31T24:00:00Z", "2025-01-31T23:30:00.Z", "2025-01-31T23:30:00+3:00", "2025-01-31T23:30:00+03:00x",
          "2025-01-31 23:30:00Z", "x025-01-31T23:30:00Z", "2025-01-31T23:30:00+24:00"}) {
        EXPECT_FALSE(parseRfc3339(bad)) << bad;
    }
}

// Stamps far from today (a damaged or hand-edited history) are refused, not wrapped around:
// nanoseconds since 1970 in 64 bits hold only the years 1677 to 2262.
TEST(Rfc3339, YearsBeyondWhatTheClockHoldsAreRefused) {
    for (const char* distant : {"9999-12-31T23:59:59.999999999-23:59", "2262-04-12T00:00:00Z", "0000-01-01T00:00:00Z",
                                "1677-09-21T00:00:00Z"}) {
        EXPECT_FALSE(parseRfc3339(distant)) << distant;
    }
    for (const char* near : {"1678-01-01T00:00:00+23:59", "2261-12-31T23:59:59.999999999-23:59"}) {
        auto t = parseRfc3339(near);
        ASSERT_TRUE(t) << near;
        EXPECT_EQ(formatRfc3339(*t), near);
    }
}

TEST(ManualClock, WaitsEndWhenTimeIsAdvancedOrOnStop) {
    ManualClock clock;
    std::stop_source stop;
    bool timedOut = false;
    std::jthread waiter([&] { timedOut = clock.waitFor(3s, stop.get_token()); });
    // Without this, time could be advanced before the thread has begun to wait, and its 3 s would
    // then count from the later time.
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(2999ms);
    EXPECT_EQ(clock.waiters(), 1);
    clock.advance(1ms);
    waiter.join();
    EXPECT_TRUE(timedOut);

    std::jthread stopped([&] { timedOut = clock.waitFor(3s, stop.get_token()); });
    ASSERT_TRUE(clock.awaitWaiters(1));
    stop.request_stop();
    stopped.join();
    // The first wait left this true, so false proves that the stopped wait wrote its own result.
    EXPECT_FALSE(timedOut);
    EXPECT_FALSE(clock.waitFor(1s, stop.get_token()));  // already stopped: no wait at all
}

TEST(SystemClock, StopEndsAWaitAndTheOffsetIsWhole) {
    auto clock = makeSystemClock();
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(clock->waitFor(1h, stop.get_token()));
    EXPECT_TRUE(clock->waitFor(1ms, std::stop_token{}));
    const LocalTime now = clock->localNow();
    EXPECT_LE(std::abs(now.offset.count()), 14 * 60);
}

}  // namespace
}  // namespace velmo
