#include "app/quit_sequence.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/doubles/eventually.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::eventually;

// Records the steps in the order they ran.
class Journal {
public:
    // The callback keeps a pointer to the journal but its own copy of the name, so the Journal
    // must outlive every step made from it.
    std::function<void()> step(std::string name) {
        return [this, name] { add(name); };
    }
    void add(const std::string& name) {
        {
            std::lock_guard lock(m_);
            names_.push_back(name);
        }
        // Notifying after the lock is released lets a woken waiter take the mutex at once.
        cv_.notify_all();
    }
    std::vector<std::string> names() {
        std::lock_guard lock(m_);
        return names_;
    }
    bool waitFor(const std::string& name) {
        std::unique_lock lock(m_);
        // The predicate is tested before the first wait, so a step recorded earlier is not missed.
        // After 10 s the result is false, which turns a hang into a failed assertion.
        return cv_.wait_for(lock, 10s, [&] { return std::find(names_.begin(), names_.end(), name) != names_.end(); });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> names_;
};

QuitSequence::Steps journalSteps(Journal& j) {
    return {
        .stopVPN = j.step("stopVPN"),
        .closeUIWindow = j.step("closeUIWindow"),
        .endWebViewHosts = j.step("endWebViewHosts"),
        .cleanEdgeJunk = j.step("cleanEdgeJunk"),
        .quitTray = j.step("quitTray"),
        .exitProcess = [&j](int code) { j.add("exit " + std::to_string(code)); },
    };
}

// On a clock moved by hand, with the production pauses and deadline.
TEST(QuitSequence, RunsTheStepsInOrderOnce) {
    Journal j;
    ManualClock clock;
    QuitSequence quit(journalSteps(j), clock);
    // Three callers at the same moment, then a late one.
    {
        std::vector<std::jthread> callers;
        for (int i = 0; i < 3; ++i) callers.emplace_back([&] { quit.requestQuit(); });
    }
    ASSERT_TRUE(clock.awaitWaiters(2));  // the deadline, and the pause after the WebView hosts
    EXPECT_THAT(j.names(), ElementsAre("stopVPN", "closeUIWindow", "endWebViewHosts"));
    clock.advance(250ms);
    ASSERT_TRUE(j.waitFor("cleanEdgeJunk"));
    ASSERT_TRUE(eventually([&] { return clock.waitsBegun() == 3; }));  // the pause after the tray's quit
    EXPECT_FALSE(std::ranges::count(j.names(), std::string("exit 0")));
    clock.advance(150ms);
    ASSERT_TRUE(j.waitFor("exit 0"));
    quit.requestQuit();
    quit.waitIdle();  // the deadline is off once the steps have run
    clock.advance(10s);
    auto names = j.names();
    // The tray is asked to quit on a thread of its own, before the final exit.
    ASSERT_EQ(names.size(), 6u);
    EXPECT_THAT(std::vector(names.begin(), names.begin() + 4),
                ElementsAre("stopVPN", "closeUIWindow", "endWebViewHosts", "cleanEdgeJunk"));
    EXPECT_THAT(std::vector(names.begin() + 4, names.end()), ::testing::UnorderedElementsAre("quitTray", "exit 0"));
    EXPECT_TRUE(quit.started());
}

TEST(QuitSequence, HungStepStillEndsTheProcessAtTheDeadline) {
    Journal j;
    auto steps = journalSteps(j);
    std::mutex m;
    std::condition_variable_any cv;
    bool release = false;
    steps.stopVPN = [&] {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
    };
    ManualClock clock;
    QuitSequence quit(steps, clock);
    quit.requestQuit();
    ASSERT_TRUE(clock.awaitWaiters(1));  // the deadline; the steps hang in the first
    clock.advance(10s - 1ms);
    EXPECT_EQ(clock.waiters(), 1);
    EXPECT_TRUE(j.names().empty());
    clock.advance(1ms);
    ASSERT_TRUE(j.waitFor("exit 0"));
    EXPECT_THAT(j.names(), ElementsAre("exit 0"));
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // The released steps go on through their pauses.
    ASSERT_TRUE(eventually([&] { return clock.waitsBegun() == 2; }));
    clock.advance(250ms);
    ASSERT_TRUE(eventually([&] { return clock.waitsBegun() == 3; }));
    clock.advance(150ms);
    quit.waitIdle();
}

// A platform that only knows a fixed process list and records terminations.
class ProcessListPlatform : public Platform {
public:
    std::vector<ProcessEntry> processes;
    // Holds every pid that was attempted, including those where terminateProcess answers false.
    std::vector<int> terminated;
    std::vector<int> trees;
    bool snapshotFails = false;

    std::filesystem::path appDataBase() override { return {}; }
    std::filesystem::path tempDir() override { return {}; }
    Result<std::filesystem::path> executablePath() override { return Error{"none"}; }
    void removeDownloadMark() override {}
    bool createNamedMutex(const std::string&) override { return false; }
    int currentProcessId() override { return 100; }
    std::optional<std::vector<ProcessEntry>> snapshotProcesses() override {
        if (snapshotFails) return std::nullopt;
        return processes;
    }
    bool terminateProcess(int pid) override {
        terminated.push_back(pid);
        return pid != 7;  // one that cannot be ended
    }
    std::vector<std::string> staleImageNames() override { return {}; }
    Result<ChildProcess> spawnProcess(const SpawnOptions&) override { return Error{"none"}; }
    void killProcessTree(const ChildProcess& c) override { trees.push_back(c.pid); }
    int waitProcess(const ChildProcess&) override { return 0; }
    void showErrorBox(const std::string&, const std::string&) override {}
    Status shellOpen(const std::string&) override { return {}; }
    SystemProxySettings& systemProxy() override { return proxy; }
    LoginItem& loginItem() override { return login; }
    std::string startupNote() override { return {}; }

private:
    // Desktop settings that hold nothing; the tests here never reach them.
    struct NoProxy final : SystemProxySettings {
        Status set(const std::string&, const std::vector<std::string>&) override { return {}; }
        Status clear() override { return {}; }
        Result<bool> pointsAt(const std::string&) override { return false; }
    } proxy;
    struct NoLoginItem final : LoginItem {
        Status set(const std::filesystem::path&) override { return {}; }
        Status remove() override { return {}; }
        Result<std::optional<std::string>> read() override { return std::optional<std::string>{}; }
    } login;
};

TEST(KillByName, EndsExactMatchesOtherThanItselfAndGoesOnAfterFailures) {
    ProcessListPlatform p;
    // Pid 0 and the platform's own pid 100 are passed over, 8 differs in letter case and 10 has an
    // extra letter. Pid 7 refuses to end, yet the loop still reaches 9, which leaves {7, 9}.
    p.processes = {{0, "msedgewebview2"}, {100, "msedgewebview2"}, {7, "msedgewebview2"},
                   {8, "MSEdgeWebView2"}, {9, "msedgewebview2"}, {10, "msedgewebview2x"}};
    killByName(p, "msedgewebview2");
    EXPECT_THAT(p.terminated, ElementsAre(7, 9));
    p.terminated.clear();
    // A failed snapshot gives no list at all, unlike an empty list, and must end nothing even
    // though matching entries are still set.
    p.snapshotFails = true;
    killByName(p, "msedgewebview2");
    EXPECT_TRUE(p.terminated.empty());
    killTree(p, 42);
    // Pid 0 must not reach the platform, so only 42 is recorded.
    killTree(p, 0);
    EXPECT_THAT(p.trees, ElementsAre(42));
}

}  // namespace
}  // namespace velmo
