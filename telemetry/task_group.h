#pragma once
// Short-lived background tasks that are always joined, never detached: each runs on its own
// std::jthread, finished ones are reaped as new ones start, and the owner (or a test) can wait
// until every task has ended.

#include <atomic>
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
    // Requests every task to stop and joins them all.
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `task` on a new thread and returns at once. Tasks may start further tasks.
    void spawn(std::function<void(std::stop_token)> task);
    // Blocks until every task, including tasks started meanwhile, has ended. Never call it
    // from one of the group's own tasks.
    void waitIdle();
    // Tasks that have not ended yet.
    int running() const;

private:
    struct Task {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reapLocked();

    mutable std::mutex mutex_;  // guards tasks_
    std::list<Task> tasks_;
};

}  // namespace velmo
