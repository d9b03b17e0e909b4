#pragma once
// Short-lived background tasks (connect and disconnect sequences, exit watchers, waiters,
// reconnect timers, the watchdog, IP lookups, diagnostics runs, window watchers, the quit
// sequence), each on a std::jthread of its own. The group joins finished
// threads as new ones start, and at shutdown asks every task to stop and joins them all, so no
// thread outlives the objects it works on. Tests use waitIdle() to wait for background work.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace velmo {

class TaskGroup {
public:
    TaskGroup();
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Runs `task` on a new thread; false (and nothing runs) once the group has been stopped or
    // when no thread can be made.
    bool spawn(std::function<void(std::stop_token)> task);

    // Asks every task to stop, refuses new ones and joins them all. Idempotent. Called from one
    // of the group's own tasks it joins every other task; that task itself is joined later, by
    // the group's destructor (or left to end on its own when the destructor runs on it).
    void stopAndJoin();

    // Waits until no task runs; false when `limit` passed first. Never call it from one of the
    // group's own tasks.
    bool waitIdle(std::chrono::milliseconds limit);
    // Waits until no task runs, including tasks started meanwhile.
    void waitIdle();
    // Tasks that have not ended yet.
    int running() const;

    // Sleeps for `d` unless a stop is asked for first; true when the full time passed.
    static bool sleepFor(std::stop_token stop, std::chrono::milliseconds d);

private:
    struct Task {
        std::jthread thread;
        bool done = false;
    };
    // Shared with every thread of the group, so a task that outlives the group (it destroyed
    // the group itself) still finds the record it marks itself done in.
    struct Shared {
        mutable std::mutex mutex;  // guards every field below
        std::condition_variable idle;
        std::list<Task> tasks;
        int running = 0;
        bool closed = false;
    };
    void stop(bool destroying);
    static void reapLocked(Shared& shared);

    std::shared_ptr<Shared> shared_;
};

}  // namespace velmo
