#include "api/handler_pool.h"

#include <algorithm>
#include <utility>

namespace velmo::api {

HandlerPool::HandlerPool(std::chrono::milliseconds idleLimit, size_t keepIdle, size_t maxThreads, size_t maxQueued)
    : idleLimit_(idleLimit), keepIdle_(keepIdle), maxThreads_(std::max<size_t>(maxThreads, 1)), maxQueued_(maxQueued) {}

HandlerPool::~HandlerPool() { stop(); }

bool HandlerPool::submit(std::function<void()> task) { return enqueue(std::move(task), true); }

void HandlerPool::submitAlways(std::function<void()> task) { (void)enqueue(std::move(task), false); }

bool HandlerPool::enqueue(std::function<void()> task, bool mayRefuse) {
    std::vector<std::jthread> finished;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        const size_t idle = threads_.size() - busy_;
        const bool atCeiling = threads_.size() >= maxThreads_;
        // Waiting tasks beyond the idle threads that will take them.
        if (mayRefuse && atCeiling && queue_.size() >= idle + maxQueued_) return false;
        queue_.push_back(std::move(task));
        // Every queued task needs a thread of its own that is not running anything yet.
        if (idle < queue_.size() && !atCeiling) {
            const uint64_t id = nextId_++;
            threads_.emplace(id, std::jthread([this, id](std::stop_token stop) { work(std::move(stop), id); }));
        } else {
            wake_.notify_one();
        }
        finished = takeFinishedLocked();
    }
    // Leaving scope joins the threads that ended; they hold no lock any more.
    return true;
}

void HandlerPool::stop() {
    std::vector<std::jthread> all;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        dropped.swap(queue_);
        for (auto& [id, thread] : threads_) {
            thread.request_stop();
            all.push_back(std::move(thread));
        }
        threads_.clear();
        for (auto& thread : takeFinishedLocked()) all.push_back(std::move(thread));
    }
    wake_.notify_all();
    all.clear();  // joins
}

size_t HandlerPool::threadCount() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

size_t HandlerPool::queuedCount() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::vector<std::jthread> HandlerPool::takeFinishedLocked() { return std::exchange(finished_, {}); }

void HandlerPool::work(std::stop_token stop, uint64_t id) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (queue_.empty()) {
            const bool woken = wake_.wait_for(lock, stop, idleLimit_, [this] { return !queue_.empty(); });
            if (stop.stop_requested()) return;
            if (!woken) {
                // Idle for the whole limit: end unless this is one of the threads kept.
                if (threads_.size() - busy_ > keepIdle_) {
                    auto node = threads_.extract(id);
                    if (node) finished_.push_back(std::move(node.mapped()));
                    return;
                }
                continue;
            }
        }
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        lock.unlock();
        task();
        task = nullptr;  // whatever the task holds goes before the next one starts
        lock.lock();
        --busy_;
    }
}

}  // namespace velmo::api
