#pragma once
// The threads the local control API's handlers run on. A task never waits behind another: when
// every thread is busy, a new one starts, so any number of handlers run at once and a slow one
// (an upstream call, a probe) never delays the rest. Threads left idle for a while end.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velmo::api {

class HandlerPool {
public:
    // Threads beyond `keepIdle` that had nothing to do for `idleLimit` end.
    explicit HandlerPool(std::chrono::milliseconds idleLimit = std::chrono::seconds(30), size_t keepIdle = 4);
    ~HandlerPool();  // stop()
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    // Runs `task` on a free thread (a new one when none is free). Ignored after stop().
    void submit(std::function<void()> task);
    // Drops the tasks not yet started, waits for the running ones and joins every thread. Not
    // to be called from a task.
    void stop();

    // Threads that exist now (started and not yet ended).
    size_t threadCount() const;

private:
    void work(std::stop_token stop, uint64_t id);
    std::vector<std::jthread> takeFinishedLocked();

    const std::chrono::milliseconds idleLimit_;
    const size_t keepIdle_;

    // Guards every member below.
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> queue_;  // submitted, not yet taken by a thread
    std::map<uint64_t, std::jthread> threads_;  // live threads by serial number
    std::vector<std::jthread> finished_;        // threads that ended on their own, not yet joined
    size_t busy_ = 0;                           // threads running a task
    uint64_t nextId_ = 0;
    bool stopped_ = false;
};

}  // namespace velmo::api
