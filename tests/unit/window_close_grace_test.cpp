// The window-close grace on a hand-driven clock: a close signal acts after the grace unless the
// page loads again first (a reload).

#include "app/window_close_grace.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/doubles/eventually.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

constexpr auto kGrace = WindowCloseGrace::kGrace;

using testing::eventually;

// Plays `script` against a grace on a manual clock and returns how often the close ran:
// S a close signal, A the page loaded or made a request, h half the grace passes, T the whole
// grace passes.
int closesAfter(const std::string& script) {
    ManualClock clock;
    std::atomic<int> closes{0};
    WindowCloseGrace grace(clock, [&closes] { ++closes; });
    std::vector<std::chrono::nanoseconds> deadlines;  // of the waits still running
    std::chrono::nanoseconds now{0};
    auto settled = [&] {
        const auto live = static_cast<int>(deadlines.size());
        return eventually([&] { return grace.waiting() == live && clock.waiters() == live; });
    };
    for (char step : script) {
        switch (step) {
            case 'S':
                grace.closeSignalled();
                deadlines.push_back(now + kGrace);
                break;
            case 'A': grace.pageActive(); break;
            case 'h':
            case 'T': {
                const std::chrono::nanoseconds by = step == 'T' ? std::chrono::nanoseconds(kGrace) : kGrace / 2;
                clock.advance(by);
                now += by;
                std::erase_if(deadlines, [&](auto d) { return d <= now; });
                break;
            }
        }
        EXPECT_TRUE(settled()) << script << " at " << step;
    }
    return closes;
}

TEST(WindowCloseGrace, OnlyASignalThatNoLoadFollowsWithinTheGraceCloses) {
    struct Case {
        const char* script;
        int closes;
    };
    const Case cases[] = {
        {"ST", 1},      // the window closed
        {"Sh", 0},      // not yet
        {"SAT", 0},     // a reload: the page loaded again at once
        {"ShAhh", 0},   // ... or late within the grace
        {"AST", 1},     // a load before the signal is no reload
        {"STA", 1},     // a load after the grace comes too late
        {"ShST", 1},    // a second signal replaces the first: one close
        {"SAST", 1},    // a reload, then the window closed
        {"STST", 2},    // opened again and closed again
        {"SAhSAT", 0},  // two reloads
    };
    for (const Case& c : cases) EXPECT_EQ(closesAfter(c.script), c.closes) << c.script;
}

TEST(WindowCloseGrace, ASignalStillWaitingWhenTheClientEndsDoesNothing) {
    ManualClock clock;
    std::atomic<int> closes{0};
    {
        WindowCloseGrace grace(clock, [&closes] { ++closes; });
        grace.closeSignalled();
        ASSERT_TRUE(clock.awaitWaiters(1));
    }
    clock.advance(kGrace);
    EXPECT_EQ(closes, 0);
}

}  // namespace
}  // namespace velmo
