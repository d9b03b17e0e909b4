/*
 * Runs the reconnect policy against an in-memory record and a counter that stands in for the
 * connect, with delays of a few milliseconds where the wait should elapse. A test calls
 * scheduleReconnect, may change the state while the timer waits, and lets the task group finish
 * before it reads the counter. Without that wait, a check for zero starts could pass merely
 * because the timer had not fired yet.
 */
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

class ReconnectPolicyTest : public ::testing::Test {
protected:
    ReconnectPolicy make(std::chrono::milliseconds delay) {
        ReconnectPolicy::Options o;
        // Every slot gets the same delay, so a test's timing does not depend on the attempt
        // number.
        o.delays = {delay, delay, delay, delay, delay};
        return ReconnectPolicy(
            state, record, [this] { return killSwitch.load(); }, [this](std::stop_token) { ++starts; }, tasks, o);
    }

    ConnectionState state;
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
    auto policy = make(20ms);
    state.setErr(status::kError, "sing-box остановился неожиданно");
    policy.scheduleReconnect();
    // The status changes and the attempt is counted within the call itself, before the delay has
    // passed.
    EXPECT_EQ(state.report().status, status::kConnecting);
    EXPECT_EQ(state.report().error, "sing-box остановился неожиданно");
    EXPECT_EQ(record.attempt, 1);
    ASSERT_TRUE(tasks.waitIdle(5s));
    EXPECT_EQ(starts, 1);
}

TEST_F(ReconnectPolicyTest, KillSwitchSchedulesNothing) {
    auto policy = make(1ms);
    killSwitch = true;
    state.setErr(status::kError, "crash");
    policy.scheduleReconnect();
    ASSERT_TRUE(tasks.waitIdle(5s));
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(state.report().status, status::kError);
    // The kill switch is consulted before an attempt is taken, so none is used up.
    EXPECT_EQ(record.attempt, 0);
}

TEST_F(ReconnectPolicyTest, UserDisconnectBeforeOrDuringTheWaitPreventsTheConnect) {
    auto policy = make(200ms);
    policy.scheduleReconnect();
    {
        std::lock_guard lock(record.mutex);
        // The attempt was already taken when the timer started, so the policy has to look at the
        // record again after the delay.
        record.userDisconnected = true;
    }
    ASSERT_TRUE(tasks.waitIdle(5s));
    EXPECT_EQ(starts, 0);
    policy.scheduleReconnect();  // already disconnected: nothing at all
    ASSERT_TRUE(tasks.waitIdle(5s));
    EXPECT_EQ(starts, 0);
}

TEST_F(ReconnectPolicyTest, ConnectedWhenTheDelayEndsMeansNoConnect) {
    auto policy = make(100ms);
    policy.scheduleReconnect();
    state.setState(status::kConnected);
    ASSERT_TRUE(tasks.waitIdle(5s));
    EXPECT_EQ(starts, 0);
}

TEST_F(ReconnectPolicyTest, FiveAttemptsThenTheConnectionIsReportedLost) {
    auto policy = make(1ms);
    // The limit is already reached, so the record counts nothing and the loss is reported at once,
    // without a timer.
    record.attempt = 5;
    policy.scheduleReconnect();
    EXPECT_EQ(state.report().status, status::kError);
    EXPECT_EQ(state.report().error, kReconnectExhausted);
    ASSERT_TRUE(tasks.waitIdle(5s));
    EXPECT_EQ(starts, 0);
}

TEST_F(ReconnectPolicyTest, ShutdownEndsAWaitingTimer) {
    // With a one-minute delay, the test ends quickly only if the stop request interrupts the wait.
    auto policy = make(std::chrono::milliseconds(60s));
    policy.scheduleReconnect();
    tasks.stopAndJoin();
    EXPECT_EQ(starts, 0);
}

// The wait is timed from its own start: a connect that began long ago (the connection was up
// for a while) does not make the watchdog or the connect route see a hanging connect.
TEST_F(ReconnectPolicyTest, TheWaitRenewsTheConnectStartTime) {
    auto policy = make(20ms);
    state.beginConnect();
    const auto longAgo = state.guard().connectStart;
    // Keeps the two start times apart, so the strict comparison below does not depend on clock
    // resolution.
    std::this_thread::sleep_for(5ms);
    state.setState(status::kConnected);
    state.setErr(status::kError, "sing-box остановился неожиданно");
    const auto beforeWait = ConnectionState::Clock::now();
    policy.scheduleReconnect();
    const auto guard = state.guard();
    EXPECT_EQ(guard.status, status::kConnecting);
    ASSERT_TRUE(guard.connectStart);
    EXPECT_GT(*guard.connectStart, *longAgo);
    // A start time no earlier than this mark must have been set by scheduleReconnect, not left
    // over from beginConnect.
    EXPECT_GE(*guard.connectStart, beforeWait);
    EXPECT_EQ(state.report().error, "sing-box остановился неожиданно");
    ASSERT_TRUE(tasks.waitIdle(5s));
}

}  // namespace
}  // namespace velmo::tunnel
