#include "telemetry/task_group.h"

#include <utility>

namespace velmo {

TaskGroup::~TaskGroup() {
    std::list<Task> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.thread.request_stop();
    tasks.clear();  // joins
    waitIdle();     // tasks the joined ones started meanwhile
}

void TaskGroup::spawn(std::function<void(std::stop_token)> task) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    reapLocked();
    tasks_.push_back(Task{std::jthread([task = std::move(task), done](std::stop_token stop) {
                              task(stop);
                              done->store(true);
                          }),
                          done});
}

void TaskGroup::waitIdle() {
    for (;;) {
        std::list<Task> tasks;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) return;
            tasks.swap(tasks_);
        }
        tasks.clear();  // joins each
    }
}

int TaskGroup::running() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& t : tasks_)
        if (!t.done->load()) ++n;
    return n;
}

void TaskGroup::reapLocked() {
    // A finished task's thread is past its work, so joining it takes no time.
    tasks_.remove_if([](Task& t) { return t.done->load(); });
}

}  // namespace velmo
