/*
 * Gives each close signal a fresh number, stores it as pending and spawns a wait that closes only
 * if that number is still pending when the grace ends, so a newer signal or page activity cancels
 * it.
 */
#include "app/window_close_grace.h"

#include <utility>

namespace velmo {

WindowCloseGrace::WindowCloseGrace(Clock& clock, std::function<void()> close, std::chrono::milliseconds grace)
    : clock_(clock), close_(std::move(close)), grace_(grace) {}

WindowCloseGrace::~WindowCloseGrace() { tasks_.stopAndJoin(); }

void WindowCloseGrace::closeSignalled() {
    // Numbers start at 1, since 0 in pending_ means that no signal waits.
    const std::uint64_t signal = nextSignal_.fetch_add(1);
    pending_.store(signal);
    tasks_.spawn([this, signal](std::stop_token stop) {
        if (!clock_.waitFor(grace_, stop)) return;
        std::uint64_t expected = signal;
        // Still the latest signal, and no load came since: a real close.
        if (pending_.compare_exchange_strong(expected, 0) && close_) close_();
    });
}

void WindowCloseGrace::pageActive() {
    if (pending_.load(std::memory_order_relaxed) != 0) pending_.store(0);
}

}  // namespace velmo
