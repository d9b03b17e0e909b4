#include "common/task_group.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace velmo {
namespace {

using namespace std::chrono_literals;

// A task may stop its own group (a quit that ends everything) or even destroy it: the other
// tasks are joined and the process goes on.
TEST(TaskGroup, ATaskMayStopOrDestroyItsOwnGroup) {
    TaskGroup group;
    std::atomic<bool> otherEnded{false};
    std::promise<void> stopped;
    ASSERT_TRUE(group.spawn([&](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
        otherEnded = true;
    }));
    ASSERT_TRUE(group.spawn([&](std::stop_token) {
        group.stopAndJoin();
        stopped.set_value();
    }));
    stopped.get_future().wait();
    EXPECT_TRUE(otherEnded);
    EXPECT_FALSE(group.spawn([](std::stop_token) {}));
    group.waitIdle();

    auto owned = std::make_unique<TaskGroup>();
    std::promise<void> destroyed;
    ASSERT_TRUE(owned->spawn([&](std::stop_token) {
        owned.reset();
        destroyed.set_value();
    }));
    ASSERT_EQ(destroyed.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(owned);
    std::this_thread::sleep_for(50ms);  // the detached task marks itself done in the shared record
}

[[maybe_unused]] long virtualMemoryBytes() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 23 && fields >> field; ++i) {}
    return std::stol(field);
}

// When no thread can be made the task does not run, spawn says so, and the group is idle.
TEST(TaskGroup, ASpawnWithoutAThreadLeavesTheGroupIdle) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve address space of their own";
#else
    TaskGroup group;
    std::atomic<bool> ran{false};
    std::function<void(std::stop_token)> task = [&](std::stop_token) { ran = true; };
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &old), 0);
    // Room for small allocations, none for a thread's stack.
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(virtualMemoryBytes()) + (1 << 20);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
    const bool spawned = group.spawn(task);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &old), 0);
    if (spawned) {
        // The C library reused the stack of a thread that ended earlier in this process (ctest
        // runs each test in a process of its own, where there is none).
        group.waitIdle();
        GTEST_SKIP() << "a cached thread stack needed no new memory";
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(group.running(), 0);
    EXPECT_TRUE(group.waitIdle(1s));
    EXPECT_TRUE(group.spawn(task));  // the group still works
    group.waitIdle();
    EXPECT_TRUE(ran);
#endif
}

}  // namespace
}  // namespace velmo
