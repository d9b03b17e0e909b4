/*
 * Splits a stamp into calendar fields, writes and reads it as RFC 3339 text, and runs a clock that
 * is moved by hand. The text side works on local time: civilTime() adds the offset,
 * formatRfc3339() prints those fields, and parseRfc3339() takes the offset off again. In the
 * clock, one mutex guards the times and the wait counters. One condition variable carries two
 * kinds of news: time has moved, for waitFor(), and waits began or ended, for awaitWaiters().
 * Because both kinds of waiter share it, changes are announced with notify_all.
 */
#include "common/clock.h"

#include <cstdio>

namespace velmo {

using namespace std::chrono;

CivilTime civilTime(const LocalTime& t) {
    const auto local = t.utc + t.offset;
    // floor rounds towards the past, so the time of day is not negative before 1970 either: one
    // second before the epoch gives 1969-12-31 and 23:59:59.
    const auto day = floor<days>(local);
    const year_month_day ymd{day};
    const hh_mm_ss<nanoseconds> hms{local - day};
    CivilTime c;
    c.year = static_cast<int>(ymd.year());
    c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    c.hour = static_cast<int>(hms.hours().count());
    c.minute = static_cast<int>(hms.minutes().count());
    c.second = static_cast<int>(hms.seconds().count());
    c.nanos = hms.subseconds().count();
    return c;
}

std::string formatRfc3339(const LocalTime& t) {
    const CivilTime c = civilTime(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                  c.second);
    std::string out = buf;
    if (c.nanos != 0) {
        std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(c.nanos));
        // nanos is not zero here, so the trimming stops at a digit before it reaches the point:
        // 250000000 becomes .25.
        std::string frac = buf;
        while (frac.back() == '0') frac.pop_back();
        out += frac;
    }
    const auto offset = t.offset.count();
    if (offset == 0) {
        out += 'Z';
    } else {
        // The sign is printed apart, so both parts come from the absolute value: -210 minutes
        // gives -03:30.
        const long long a = offset < 0 ? -offset : offset;
        std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", offset < 0 ? '-' : '+', a / 60, a % 60);
        out += buf;
    }
    return out;
}

namespace {

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    // This test keeps the reads below inside the text. `out` is written only when all the digits
    // are good.
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

namespace {
constexpr int kFirstYear = 1678;
constexpr int kLastYear = 2261;
}  // namespace

std::optional<LocalTime> parseRfc3339(std::string_view s) {
    int y, mo, d, h, mi, sec;
    // The length test must come before s[4] is read: 19 characters of date and time, plus at least
    // one for the offset.
    if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits past the ninth are read but dropped, so a longer fraction is cut, not
            // rounded, and nanos cannot overflow. A shorter one is scaled up below: .25 gives 25,
            // then seven more zeros.
            if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
            ++n;
            ++pos;
        }
        if (n == 0) return std::nullopt;
        for (size_t i = n; i < 9; ++i) nanos *= 10;
    }
    if (pos >= s.size()) return std::nullopt;
    int offsetMinutes = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        // The sign covers hours and minutes together: -03:30 becomes -210.
        offsetMinutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262: a year beyond those (with
    // room for any offset) cannot be held, and is refused like any other unreadable stamp.
    if (y < kFirstYear || y > kLastYear) return std::nullopt;
    if (sec == 60) sec = 59;  // a leap second reads as the last second of its minute
    const auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{nanos};
    LocalTime t;
    t.offset = minutes{offsetMinutes};
    // The fields were local time, so the offset comes off: 14:05:09+03:00 is stored as 11:05:09
    // UTC.
    t.utc = local - t.offset;
    return t;
}

ManualClock::ManualClock(LocalTime start) : local_(start) {}

Clock::MonotonicTime ManualClock::monotonicNow() const {
    std::lock_guard lock(mutex_);
    return mono_;
}

LocalTime ManualClock::localNow() const {
    std::lock_guard lock(mutex_);
    return local_;
}

bool ManualClock::waitFor(std::chrono::nanoseconds duration, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    const auto deadline = mono_ + duration;
    // Both counters change under the lock, which the wait gives up only as it goes to sleep. A
    // driver that has seen the new count can therefore call advance() without this wait missing
    // it.
    ++waiters_;
    ++waitsBegun_;
    changed_.notify_all();
    const bool due = changed_.wait(lock, stop, [&] { return mono_ >= deadline; });
    --waiters_;
    changed_.notify_all();
    return due;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
    {
        std::lock_guard lock(mutex_);
        // The monotonic clock may tick more coarsely than a nanosecond, hence the explicit cast.
        mono_ += duration_cast<steady_clock::duration>(by);
        local_.utc += by;
    }
    changed_.notify_all();
}

void ManualClock::setLocal(LocalTime now) {
    {
        std::lock_guard lock(mutex_);
        local_ = now;
    }
    // Waits are measured on mono_, so one woken from here finds its deadline no nearer and sleeps
    // on.
    changed_.notify_all();
}

int ManualClock::waiters() const {
    std::lock_guard lock(mutex_);
    return waiters_;
}

long long ManualClock::waitsBegun() const {
    std::lock_guard lock(mutex_);
    return waitsBegun_;
}

bool ManualClock::awaitWaiters(int count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The limit runs in real time, as this clock may stand still meanwhile.
    return changed_.wait_for(lock, limit, [&] { return waiters_ >= count; });
}

}  // namespace velmo
