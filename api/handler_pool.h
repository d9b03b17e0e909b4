#pragma once
// The threads the local control API's handlers run on. A task does not wait behind another: when
// every thread is busy, a new one starts, so many handlers run at once and a slow one (an
// upstream call, a probe) does not delay the rest. Up to a ceiling, though: past `maxThreads` a
// task waits in a queue, and past `maxQueued` waiting ones it is refused (the server answers
// 503), so the threads stay under a fixed number whatever arrives. Threads left idle for a
// while end.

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
    explicit HandlerPool(std::chrono::milliseconds idleLimit = std::chrono::seconds(30), size_t keepIdle = 4,
                         size_t maxThreads = 64, size_t maxQueued = 256);
    ~HandlerPool();  // stop()
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    // Runs `task` on a free thread (a new one when none is free and the ceiling allows), else
    // queues it. False, and the task dropped, when the queue is full or after stop().
    bool submit(std::function<void()> task);
    // The same, but never refused for a full queue: for work that must run (what a handler left
    // to do after its reply, such as the quit sequence).
    void submitAlways(std::function<void()> task);
    // Drops the tasks not yet started, waits for the running ones and joins every thread. Not
    // to be called from a task.
    void stop();

    // Threads that exist now (started and not yet ended).
    size_t threadCount() const;
    // Tasks submitted and not yet taken by a thread.
    size_t queuedCount() const;

private:
    bool enqueue(std::function<void()> task, bool mayRefuse);
    void work(std::stop_token stop, uint64_t id);
    std::vector<std::jthread> takeFinishedLocked();

    const std::chrono::milliseconds idleLimit_;
    const size_t keepIdle_;
    const size_t maxThreads_;
    const size_t maxQueued_;

    // Guards every member below.
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> queue_;   // submitted, not yet taken by a thread
    std::map<uint64_t, std::jthread> threads_;  // live threads by serial number
    std::vector<std::jthread> finished_;        // threads that ended on their own, not yet joined
    size_t busy_ = 0;                           // threads running a task
    uint64_t nextId_ = 0;
    bool stopped_ = false;
};

}  // namespace velmo::api
