#include "tunnel/reconnect_policy.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace velmo::tunnel {
namespace {

using namespace std::chrono_literals;

class FakeRecord : public ReconnectRecord {
public:
    bool isUserDisconnected() override {
        std::lock_guard lock(mutex);
        return userDisconnected;
    }
    Take takeReconnectAttempt(long long limit) override {
        std::lock_guard lock(mutex);
        // The answer carries the count from before the increment. With attempt 0 and limit 5 it
        // returns 0 and counted, and stores 1; with attempt 5 it returns 5, not counted, and
        // stores nothing.
        Take t{userDisconnected, attempt, false};
        if (!userDisconnected && attempt < limit) {
            ++attempt;
            t.counted = true;
        }
        return t;
    }
    std::mutex mutex;
    bool userDisconnected = false;
    long long attempt = 0;
};

// On a clock moved by hand: the delays are the production ones, and no test waits for them.
class ReconnectPolicyTest : public ::testing::Test {
protected:
    ReconnectPolicy make(ReconnectPolicy::Options o = {}) {
        return ReconnectPolicy(
            state, record, [this] { return killSwitch.load(); }, [this](std::stop_token) { ++starts; }, tasks, clock, o);
    }
    // Lets the timer that waits now reach the end of `delay`.
    void pass(std::chrono::milliseconds delay) {
        ASSERT_TRUE(clock.awaitWaiters(1));
        clock.advance(delay);
    }

    ManualClock clock;
    ConnectionState state{clock};
    FakeRecord record;
    std::atomic<bool> killSwitch{false};
    std::atomic<int> starts{0};
    // Declared last and so destroyed first, while the state, record and counters used by its tasks
    // still exist.
    TaskGroup tasks;
};

TEST_F(ReconnectPolicyTest, ProductionDelaysDoubleFromTwoSeconds) {
    EXPECT_EQ(kReconnectDelays[0], 2s);
    // Doubling 2 s four times gives 4, 8, 16 and 32 s.
    EXPECT_EQ(kReconnectDelays[4], 32s);
}

TEST_F(ReconnectPolicyTest, SchedulesAConnectAfterTheDelayKeepingTheErrorText) {
    auto policy = make();
    state.setErr(ConnectionStatus::Error, ErrorKind::EngineStopped, "sing-box остановился неожиданно");
    policy.scheduleReconnect();
    EXPECT_EQ(state.report().status, ConnectionStatus::Connecting);
    EXPECT_EQ(state.report().error, "sing-box остановился неожиданно");
    EXPECT_EQ(state.report().kind, ErrorKind::EngineStopped);
    EXPECT_EQ(record.attempt, 1);
    pass(2s - 1ms);
    EXPECT_EQ(clock.waiters(), 1);  // still waiting: the first delay is two seconds
    EXPECT_EQ(starts, 0);
    clock.advance(1ms);
    ASSERT_TRUE(tasks.waitIdle(5s));
    EXPECT_EQ(starts, 1);
}

// Each later attempt waits the next delay: 2, 4, 8, 16, 32 seconds.
TEST_F(ReconnectPolicyTest, EachAttemptWaitsTheNextDelay) {
    auto policy = make();
    for (std::size_t i = 0; i < kReconnectDelays.size(); ++i) {
        SCOPED_TRACE(i);
        policy.scheduleReconnect();
        pass(kReconnectDelays[i] - 1ms);
        EXPECT_EQ(starts, static_cast<int>(i));
        clock.advance(1ms);
        ASSERT_TRUE(tasks.waitIdle(5s));
        EXPECT_EQ(starts, static_cast<int>(i) + 1);
    }
}

TEST_F(ReconnectPolicyTest, KillSwitchSchedulesNothing) {
    auto policy = make();
    killSwitch = true;
    state.setErr(ConnectionStatus::Error, ErrorKind::EngineStopped, "crash");
    policy.scheduleReconnect();
    ASSERT_TRUE(tasks.waitIdle(5s));
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(state.report().status, ConnectionStatus::Error);
    EXPECT_EQ(record.attempt, 0);
}

TEST_F(ReconnectPolicyTest, UserDisconnectBeforeOrDuringTheWaitPreventsTheConnect) {
    auto policy = make();
    policy.scheduleReconnect();
    ASSERT_TRUE(clock.awaitWaiters(1));
    {
        std::lock_guard lock(record.mutex);
        record.userDisconnected = true;
    }
    clock.advance(kReconnectDelays[0]);
    ASSERT_TRUE(tasks.waitIdle(5s));
    EXPECT_EQ(starts, 0);
    policy.scheduleReconnect();  // already disconnected: nothing at all
    ASSERT_TRUE(tasks.waitIdle(5s));
    EXPECT_EQ(starts, 0);
}

TEST_F(ReconnectPolicyTest, ConnectedWhenTheDelayEndsMeansNoConnect) {
    auto policy = make();
    policy.scheduleReconnect();
    state.setState(ConnectionStatus::Connected);
    pass(kReconnectDelays[0]);
    ASSERT_TRUE(tasks.waitIdle(5s));
    EXPECT_EQ(starts, 0);
}

TEST_F(ReconnectPolicyTest, FiveAttemptsThenTheConnectionIsReportedLost) {
    auto policy = make();
    record.attempt = 5;
    policy.scheduleReconnect();
    EXPECT_EQ(state.report().status, ConnectionStatus::Error);
    EXPECT_EQ(state.report().error, kReconnectExhausted);
    EXPECT_EQ(state.report().kind, ErrorKind::Dropped);
    ASSERT_TRUE(tasks.waitIdle(5s));
    EXPECT_EQ(starts, 0);
}

TEST_F(ReconnectPolicyTest, ShutdownEndsAWaitingTimer) {
    auto policy = make();
    policy.scheduleReconnect();
    ASSERT_TRUE(clock.awaitWaiters(1));
    tasks.stopAndJoin();
    EXPECT_EQ(starts, 0);
}

// The wait is timed from its own start: a connect that began long ago (the connection was up
// for a while) does not make the watchdog or the connect route see a hanging connect.
TEST_F(ReconnectPolicyTest, TheWaitRenewsTheConnectStartTime) {
    auto policy = make();
    state.beginConnect();
    const auto longAgo = state.guard().connectStart;
    clock.advance(5min);
    state.setState(ConnectionStatus::Connected);
    state.setErr(ConnectionStatus::Error, ErrorKind::EngineStopped, "sing-box остановился неожиданно");
    policy.scheduleReconnect();
    const auto guard = state.guard();
    EXPECT_EQ(guard.status, ConnectionStatus::Connecting);
    ASSERT_TRUE(guard.connectStart && longAgo);
    EXPECT_EQ(*guard.connectStart - *longAgo, 5min);
    EXPECT_EQ(*guard.connectStart, clock.monotonicNow());
    EXPECT_EQ(state.report().error, "sing-box остановился неожиданно");
    pass(kReconnectDelays[0]);
    ASSERT_TRUE(tasks.waitIdle(5s));
}

}  // namespace
}  // namespace velmo::tunnel
