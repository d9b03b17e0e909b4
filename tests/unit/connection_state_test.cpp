#include "tunnel/connection_state.h"

#include <thread>

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(ConnectionState, StartsDisconnectedWithoutError) {
    ConnectionState s;
    EXPECT_EQ(s.getState(), ConnectionStatus::Disconnected);
    auto r = s.report();
    EXPECT_EQ(r.status, ConnectionStatus::Disconnected);
    EXPECT_EQ(r.kind, ErrorKind::None);
    EXPECT_EQ(r.error, "");
    EXPECT_FALSE(s.guard().connectStart.has_value());
    EXPECT_FALSE(s.engine().has_value());
}

TEST(ConnectionState, SetStateKeepsTheErrorTextBeginConnectClearsIt) {
    ConnectionState s;
    s.setErr(ConnectionStatus::Error, ErrorKind::EngineStopped, "engine ended\nlog tail");
    s.setState(ConnectionStatus::Disconnected);
    EXPECT_EQ(s.report().status, ConnectionStatus::Disconnected);
    EXPECT_EQ(s.report().error, "engine ended\nlog tail");
    EXPECT_EQ(s.report().kind, ErrorKind::EngineStopped);

    s.beginConnect();
    auto g = s.guard();
    EXPECT_EQ(g.status, ConnectionStatus::Connecting);
    EXPECT_TRUE(g.connectStart.has_value());
    EXPECT_EQ(s.report().error, "");
    EXPECT_EQ(s.report().kind, ErrorKind::None);
}

TEST(ConnectionState, EngineIsClearedOnlyIfStillTheSameOne) {
    ConnectionState s;
    s.setEngine(ChildProcess{100});
    s.setEngine(ChildProcess{200});  // a newer engine replaced it
    EXPECT_FALSE(s.clearEngineIf(ChildProcess{100}));
    EXPECT_EQ(s.engine()->pid, 200);
    EXPECT_TRUE(s.clearEngineIf(ChildProcess{200}));
    EXPECT_FALSE(s.engine().has_value());

    s.setEngine(ChildProcess{300});
    // Taking returns the engine and clears it in one call, so a second caller gets nothing.
    EXPECT_EQ(s.takeEngine()->pid, 300);
    EXPECT_FALSE(s.takeEngine().has_value());
}

TEST(ConnectionState, ReportSeesStatusAndErrorFromOneWrite) {
    ConnectionState s;
    std::jthread writer([&](std::stop_token stop) {
        for (int i = 0; !stop.stop_requested() && i < 20000; ++i) {
            if (i % 2) s.setErr(ConnectionStatus::Error, ErrorKind::EngineRefused, "boom");
            else s.setErr(ConnectionStatus::Connected, ErrorKind::None, "");
        }
    });
    for (int i = 0; i < 20000; ++i) {
        auto r = s.report();
        ASSERT_EQ(r.status == ConnectionStatus::Error, r.error == "boom");
        ASSERT_EQ(r.error == "boom", r.kind == ErrorKind::EngineRefused);
    }
}

// The connect start comes from the injected clock: the watchdog and the take-over time a connect
// by it, and a reconnect wait starts its own time while keeping the error.
TEST(ConnectionState, ConnectStartsAreTheClocksTime) {
    ManualClock clock;
    ConnectionState s(clock);
    s.beginConnect();
    const auto first = s.guard().connectStart;
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, clock.monotonicNow());
    s.setErr(ConnectionStatus::Error, ErrorKind::EngineStopped, "stopped");
    clock.advance(std::chrono::seconds(5));
    s.beginReconnectWait();
    EXPECT_EQ(*s.guard().connectStart - *first, std::chrono::seconds(5));
    EXPECT_EQ(s.report().kind, ErrorKind::EngineStopped);
    EXPECT_EQ(s.report().status, ConnectionStatus::Connecting);
}

// The words the status reply sends; the page reads them as they are.
TEST(ConnectionState, StatusAndKindWordsAreTheReplysWords) {
    EXPECT_STREQ(statusWord(ConnectionStatus::Disconnected), "disconnected");
    EXPECT_STREQ(statusWord(ConnectionStatus::Connecting), "connecting");
    EXPECT_STREQ(statusWord(ConnectionStatus::Connected), "connected");
    EXPECT_STREQ(statusWord(ConnectionStatus::Error), "error");
    const std::vector<std::pair<ErrorKind, std::string>> kinds = {
        {ErrorKind::None, ""},
        {ErrorKind::ServiceUnreachable, "service-unreachable"},
        {ErrorKind::ServiceError, "service-error"},
        {ErrorKind::ServiceNoConfig, "service-no-config"},
        {ErrorKind::ParamsRefused, "params-refused"},
        {ErrorKind::ConfigStale, "config-stale"},
        {ErrorKind::EngineMissing, "engine-missing"},
        {ErrorKind::WriteFailed, "write-failed"},
        {ErrorKind::EngineStartFailed, "engine-start-failed"},
        {ErrorKind::PortBusy, "port-busy"},
        {ErrorKind::EngineRefused, "engine-refused"},
        {ErrorKind::EngineTimeout, "engine-timeout"},
        {ErrorKind::ProxyUnset, "proxy-unset"},
        {ErrorKind::EngineStopped, "engine-stopped"},
        {ErrorKind::Dropped, "dropped"},
    };
    for (const auto& [kind, word] : kinds) EXPECT_EQ(errorKindWord(kind), word);
}

}  // namespace
}  // namespace velmo
