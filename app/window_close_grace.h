#pragma once
// A reload is not a close. The page signals its window closing when it unloads, and it unloads
// on a reload too (F5): a close signal followed within a short grace by a new load of the page
// (its address with app=1, or a request with the token) was a reload and does nothing. Only a
// signal that no load follows within the grace closes (to the tray, or quits).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "common/clock.h"
#include "common/task_group.h"

namespace velmo {

class WindowCloseGrace {
public:
    static constexpr std::chrono::milliseconds kGrace{2000};

    // `close` runs on a thread of this object's own once a signal has stood through the grace.
    WindowCloseGrace(Clock& clock, std::function<void()> close, std::chrono::milliseconds grace = kGrace);
    // Drops a close still waiting and joins the waits.
    ~WindowCloseGrace();
    WindowCloseGrace(const WindowCloseGrace&) = delete;
    WindowCloseGrace& operator=(const WindowCloseGrace&) = delete;

    // The page's window is closing (or reloading). A later signal supersedes an earlier one.
    void closeSignalled();
    // The page was loaded or made a request: a close signalled before it was a reload. Cheap; called
    // on every request of the page.
    void pageActive();

    // Signals still waiting out their grace, superseded or not (tests).
    int waiting() const { return tasks_.running(); }

private:
    Clock& clock_;
    const std::function<void()> close_;
    const std::chrono::milliseconds grace_;
    std::atomic<std::uint64_t> nextSignal_{1};
    // The signal waiting out its grace, or 0. A load clears it; its wait acts only if it is still there.
    std::atomic<std::uint64_t> pending_{0};
    TaskGroup tasks_;  // one wait per signal; last member, so it is joined first
};

}  // namespace velmo
