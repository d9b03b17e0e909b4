#pragma once
// One-time launch codes for the app window. A program's command line is readable by every local
// user (/proc/<pid>/cmdline, a process list), so the window is started with a code rather than the
// run's token: the page trades the code for the token once, at load, and keeps the token in its
// own memory. A code is good for one exchange and for a short time after it was made; a code
// that another user read off the command line is spent by the time they could use it, or soon
// after.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"

namespace velmo::api {

class LaunchCodes {
public:
    // Long enough for a browser to start on a slow machine and load the page.
    static constexpr std::chrono::seconds kLifetime{60};
    // Codes not yet exchanged that are kept; a newer one pushes out the oldest.
    static constexpr std::size_t kMaxPending = 4;

    explicit LaunchCodes(const Clock& clock) : clock_(clock) {}

    // A new code (lower-case hex of 32 random bytes); empty when the random source fails.
    std::string issue();
    // True exactly once for a code this made less than kLifetime ago; the code is spent either
    // way. A code never made, spent, or expired: false.
    bool redeem(std::string_view code);

private:
    struct Pending {
        std::string hex;
        Clock::MonotonicTime issued;
    };

    const Clock& clock_;
    std::mutex mutex_;              // guards pending_
    std::vector<Pending> pending_;  // oldest first
};

}  // namespace velmo::api
