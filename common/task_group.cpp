#include "common/task_group.h"

#include <system_error>

namespace velmo {

TaskGroup::TaskGroup() : shared_(std::make_shared<Shared>()) {}

TaskGroup::~TaskGroup() { stop(/*destroying=*/true); }

bool TaskGroup::spawn(std::function<void(std::stop_token)> task) {
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    if (s.closed) return false;
    reapLocked(s);
    auto slot = s.tasks.emplace(s.tasks.end());
    ++s.running;
    try {
        slot->thread =
            std::jthread([shared = shared_, &done = slot->done, task = std::move(task)](std::stop_token stop) {
                task(stop);
                std::lock_guard finished(shared->mutex);
                done = true;
                if (--shared->running == 0) shared->idle.notify_all();
            });
    } catch (const std::system_error&) {
        // No thread: nothing runs, and the count goes back so that waitIdle() still returns.
        s.tasks.erase(slot);
        if (--s.running == 0) s.idle.notify_all();
        return false;
    }
    return true;
}

void TaskGroup::reapLocked(Shared& s) {
    // A finished task only has its last unlock left to run, so these joins return at once.
    for (auto it = s.tasks.begin(); it != s.tasks.end();) {
        if (it->done) {
            it->thread.join();
            it = s.tasks.erase(it);
        } else {
            ++it;
        }
    }
}

void TaskGroup::stopAndJoin() { stop(/*destroying=*/false); }

void TaskGroup::stop(bool destroying) {
    Shared& s = *shared_;
    const auto self = std::this_thread::get_id();
    {
        std::lock_guard lock(s.mutex);
        s.closed = true;
        for (auto& t : s.tasks) t.thread.request_stop();
    }
    // Joined outside the lock: finishing tasks take it to mark themselves done. The list itself
    // is not changed by them (no new spawns, no reaping after closing).
    for (auto& t : s.tasks) {
        if (!t.thread.joinable()) continue;
        if (t.thread.get_id() != self) {
            t.thread.join();
        } else if (destroying) {
            // The group is being destroyed by one of its own tasks: a thread cannot join itself,
            // so it ends on its own; the shared record outlives the group for it.
            t.thread.detach();
        }
    }
    std::lock_guard lock(s.mutex);
    // The calling task's own entry stays until it has ended (its thread marks it done there).
    for (auto it = s.tasks.begin(); it != s.tasks.end();) {
        if (!it->thread.joinable() && it->done)
            it = s.tasks.erase(it);
        else
            ++it;
    }
}

bool TaskGroup::waitIdle(std::chrono::milliseconds limit) {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    return s.idle.wait_for(lock, limit, [&s] { return s.running == 0; });
}

void TaskGroup::waitIdle() {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    s.idle.wait(lock, [&s] { return s.running == 0; });
}

int TaskGroup::running() const {
    const Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    return s.running;
}

bool TaskGroup::sleepFor(std::stop_token stop, std::chrono::milliseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace velmo
