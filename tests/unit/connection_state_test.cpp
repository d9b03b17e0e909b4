#include "tunnel/connection_state.h"

#include <thread>

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(ConnectionState, StartsDisconnectedWithoutError) {
    ConnectionState s;
    EXPECT_EQ(s.getState(), "disconnected");
    auto r = s.report();
    EXPECT_EQ(r.status, "disconnected");
    EXPECT_EQ(r.error, "");
    EXPECT_FALSE(s.guard().connectStart.has_value());
    EXPECT_FALSE(s.engine().has_value());
}

TEST(ConnectionState, SetStateKeepsTheErrorTextBeginConnectClearsIt) {
    ConnectionState s;
    s.setErr("error", "engine ended\nlog tail");
    s.setState("disconnected");
    EXPECT_EQ(s.report().status, "disconnected");
    EXPECT_EQ(s.report().error, "engine ended\nlog tail");

    s.beginConnect();
    auto g = s.guard();
    EXPECT_EQ(g.status, "connecting");
    EXPECT_TRUE(g.connectStart.has_value());
    EXPECT_EQ(s.report().error, "");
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
    EXPECT_EQ(s.takeEngine()->pid, 300);
    EXPECT_FALSE(s.takeEngine().has_value());
}

TEST(ConnectionState, ReportSeesStatusAndErrorFromOneWrite) {
    ConnectionState s;
    std::jthread writer([&](std::stop_token stop) {
        for (int i = 0; !stop.stop_requested() && i < 20000; ++i) {
            if (i % 2) s.setErr("error", "boom");
            else s.setErr("connected", "");
        }
    });
    for (int i = 0; i < 20000; ++i) {
        auto r = s.report();
        ASSERT_EQ(r.status == "error", r.error == "boom");
    }
}

}  // namespace
}  // namespace velmo
