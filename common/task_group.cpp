#include "common/task_group.h"

namespace velmo {

bool TaskGroup::spawn(std::function<void(std::stop_token)> task) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    reapLocked();
    auto& slot = tasks_.emplace_back();
    ++running_;
    slot.thread = std::jthread([this, &slot, task = std::move(task)](std::stop_token stop) {
        task(stop);
        std::lock_guard done(mutex_);
        slot.done = true;
        if (--running_ == 0) idle_.notify_all();
    });
    return true;
}

void TaskGroup::reapLocked() {
    // A finished task only has its last unlock left to run, so these joins return at once.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->done) {
            it->thread.join();
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
}

void TaskGroup::stopAndJoin() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& t : tasks_) t.thread.request_stop();
    }
    // Joined outside the lock: finishing tasks take it to mark themselves done. The list itself
    // is not touched by them (no new spawns, no reaping after closing).
    for (auto& t : tasks_) {
        if (t.thread.joinable() && t.thread.get_id() != std::this_thread::get_id()) t.thread.join();
    }
    std::lock_guard lock(mutex_);
    tasks_.clear();
}

bool TaskGroup::waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

void TaskGroup::waitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

int TaskGroup::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

bool TaskGroup::sleepFor(std::stop_token stop, std::chrono::milliseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace velmo
