#include "common/task_group.h"

#include <atomic>
#include <condition_variable>

namespace velmo {

TaskGroup::~TaskGroup() { stopAll(); }

void TaskGroup::stopAll() {
    while (true) {
        std::list<Task> all;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) return;
            all.swap(tasks_);
        }
        for (auto& t : all) t.thread.request_stop();
        all.clear();  // joins; tasks they started meanwhile are stopped on the next round
    }
}

void TaskGroup::start(std::function<void(std::stop_token)> task) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    joinFinishedLocked();
    tasks_.push_back({std::jthread([task = std::move(task), done](std::stop_token stop) {
                          task(stop);
                          done->store(true);
                      }),
                      done});
}

void TaskGroup::waitIdle() {
    while (true) {
        std::list<Task> all;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) return;
            all.swap(tasks_);
        }
        all.clear();  // joins; tasks started meanwhile are waited for on the next round
    }
}

// A finished thread joins at once, so this never waits long under the lock.
void TaskGroup::joinFinishedLocked() {
    tasks_.remove_if([](const Task& t) { return t.done->load(); });
}

}  // namespace velmo

namespace velmo {

bool sleepFor(std::stop_token stop, std::chrono::milliseconds duration) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_for(lock, stop, duration, [] { return false; });
}

}  // namespace velmo
