#include "tunnel/tunnel_check.h"

#include <gtest/gtest.h>

#include "tests/doubles/eventually.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace velmo::tunnel {
namespace {

using namespace std::chrono_literals;

// The engine as the check sees it: the inbound answers the check address (or not), and the
// Clash API names the group's chosen member and whether it still has a delay. A group test
// makes the inbound work again when `testHeals` is set, as the engine moving to a live member.
class FakeEngine final : public HttpClient {
public:
    std::atomic<bool> inboundWorks{true};
    std::atomic<bool> testHeals{false};
    std::atomic<bool> chosenForgotten{false};
    std::atomic<int> probes{0};
    std::atomic<int> groupTests{0};

    Result<HttpResponse> send(const HttpRequest&) override { return Error{"not used"}; }

    Result<int> streamLines(const HttpRequest& request, const std::function<bool(std::string_view)>& onLine,
                            std::stop_token) override {
        if (!request.proxy.empty()) {
            EXPECT_EQ(request.proxy, "http://127.0.0.1:2080");
            EXPECT_EQ(request.url, "http://check.example/generate_204");
            ++probes;
            if (!inboundWorks) return Error{"connection reset"};
            return 204;
        }
        const std::string& url = request.url;
        if (url.starts_with("http://127.0.0.1:9091/group/proxy/delay?timeout=")) {
            ++groupTests;
            if (testHeals) {
                inboundWorks = true;
                chosenForgotten = false;
            }
            onLine("{}");
            return 200;
        }
        if (url == "http://127.0.0.1:9091/proxies/proxy") {
            onLine(R"({"all":["hq","mask-vk"],"history":[],"name":"proxy","now":"hq","type":"URLTest"})");
            return 200;
        }
        if (url == "http://127.0.0.1:9091/proxies/hq") {
            onLine(chosenForgotten ? R"({"history":[],"name":"hq"})"
                                   : R"({"history":[{"time":"2027-01-01T00:00:00Z","delay":3}],"name":"hq"})");
            return 200;
        }
        ADD_FAILURE() << "unexpected request " << url;
        return Error{"unexpected"};
    }
};

// A configuration with a group of `members`.
std::string configuration(int members) {
    std::string list;
    for (int i = 0; i < members; ++i) list += std::string(i ? "," : "") + "\"m" + std::to_string(i) + "\"";
    return R"({"outbounds":[{"tag":"direct","type":"direct"},{"outbounds":[)" + list + R"(],"tag":"proxy","type":"urltest"}]})";
}

class TunnelCheckTest : public ::testing::Test {
protected:
    FakeEngine engine;
    ConnectionState state;
    TunnelCheckTimings timings{.probeLimit = 1000ms, .groupTestLimit = 1000ms, .recheck = 60000ms, .watch = 5ms,
                               .downRetry = 20ms, .downRetryMax = 40ms};
    TunnelCheck check{engine, state, TunnelCheckTargets{.checkUrl = "http://check.example/generate_204"}, timings};

    // Waits until the status shows `word` (generously: the checks run on their own thread).
    bool becomes(const std::string& word) {
        return testing::eventually([&] { return state.report().tunnel == word; });
    }
};

TEST_F(TunnelCheckTest, GroupMembersAreReadFromTheConfiguration) {
    EXPECT_EQ(TunnelCheck::groupMembers(configuration(18)), 18);
    EXPECT_EQ(TunnelCheck::groupMembers(configuration(1)), 1);
    EXPECT_EQ(TunnelCheck::groupMembers(R"({"outbounds":[]})"), 0);
    EXPECT_EQ(TunnelCheck::groupMembers("not json"), 0);
}

TEST_F(TunnelCheckTest, AWorkingTunnelIsOkWithoutTestingTheGroup) {
    check.start(configuration(18));
    ASSERT_TRUE(becomes("ok"));
    EXPECT_EQ(engine.groupTests, 0);
    check.stop();
    EXPECT_EQ(state.report().tunnel, "");
}

// A failed request makes the engine test its group, and a member that answers takes over.
TEST_F(TunnelCheckTest, AFailedRequestTestsTheGroupAndALiveMemberTakesOver) {
    engine.inboundWorks = false;
    engine.testHeals = true;
    check.start(configuration(18));
    ASSERT_TRUE(becomes("ok"));
    EXPECT_EQ(engine.groupTests, 1);
    EXPECT_EQ(engine.probes, 2);
}

// No member answers: down, checked again and again until a server returns.
TEST_F(TunnelCheckTest, DownUntilAServerReturns) {
    engine.inboundWorks = false;
    check.start(configuration(18));
    ASSERT_TRUE(becomes("down"));
    const int testsWhileDown = engine.groupTests;
    EXPECT_GE(testsWhileDown, 1);
    ASSERT_TRUE(testing::eventually([&] { return engine.groupTests >= testsWhileDown + 2; }));  // it keeps trying
    engine.inboundWorks = true;
    ASSERT_TRUE(becomes("ok"));
}

// With one member there is nothing to move to: down at once, the group left alone.
TEST_F(TunnelCheckTest, OneMemberIsDownAtOnce) {
    engine.inboundWorks = false;
    check.start(configuration(1));
    ASSERT_TRUE(becomes("down"));
    EXPECT_EQ(engine.groupTests, 0);
}

// Between checks the group is watched: the chosen member losing its delay (a connection through
// it failed) brings the check forward, long before the next periodic one.
TEST_F(TunnelCheckTest, AForgottenChosenMemberBringsTheCheckForward) {
    check.start(configuration(18));
    ASSERT_TRUE(becomes("ok"));
    EXPECT_EQ(engine.groupTests, 0);
    engine.testHeals = true;
    engine.inboundWorks = false;
    engine.chosenForgotten = true;
    ASSERT_TRUE(testing::eventually([&] { return engine.groupTests != 0; }));
    EXPECT_EQ(engine.groupTests, 1);
    ASSERT_TRUE(becomes("ok"));
}

// A stopped check publishes nothing more, and a new start begins at "checking" again.
TEST_F(TunnelCheckTest, StopEndsTheChecksAndStartBeginsAgain) {
    engine.inboundWorks = false;
    check.start(configuration(18));
    ASSERT_TRUE(becomes("down"));
    check.stop();
    EXPECT_EQ(state.report().tunnel, "");
    std::this_thread::sleep_for(100ms);  // several retry periods
    EXPECT_EQ(state.report().tunnel, "");
    engine.inboundWorks = true;
    check.start(configuration(18));
    ASSERT_TRUE(becomes("ok"));
}

}  // namespace
}  // namespace velmo::tunnel
