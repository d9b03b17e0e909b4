#pragma once
// Short-lived background tasks owned by one subsystem. Each task runs on its own std::jthread;
// finished threads are joined when the next task starts, and the destructor asks every task
// to stop and joins them all, so no thread outlives its owner.

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace velmo {

class TaskGroup {
public:
    TaskGroup() = default;
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `task` on a thread of its own; it should return soon after its stop token is set.
    void start(std::function<void(std::stop_token)> task);
    // Waits until every task started so far has finished (tests).
    void waitIdle();
    // Asks every task started so far to stop and waits until they have finished.
    void stopAll();

private:
    struct Task {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void joinFinishedLocked();

    std::mutex mutex_;  // guards tasks_
    std::list<Task> tasks_;
};

}  // namespace velmo

namespace velmo {

// Waits `duration` unless `stop` is requested first; true when the whole time has passed.
bool sleepFor(std::stop_token stop, std::chrono::milliseconds duration);

}  // namespace velmo
