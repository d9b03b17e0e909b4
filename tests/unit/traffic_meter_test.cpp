#include "telemetry/traffic_meter.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "api/http_types.h"
#include "api/telemetry_routes.h"
#include "tests/doubles/eventually.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

// A stand-in for the engine's "/traffic" API: every connection streams the lines the test
// pushes, until the test ends the stream.
class FakeTrafficApi {
public:
    FakeTrafficApi() {
        server_.Get("/traffic", [this](const httplib::Request& req, httplib::Response& res) {
            int id = 0;
            {
                std::lock_guard lock(mutex_);
                authorization_ = req.get_header_value("Authorization");
                id = ++connections_;
                endStream_ = false;
            }
            changed_.notify_all();
            // Only the newest connection gets lines; older ones are ended.
            res.set_chunked_content_provider("application/json", [this, id](size_t, httplib::DataSink& sink) {
                std::unique_lock lock(mutex_);
                changed_.wait_for(lock, 50ms, [&] { return !lines_.empty() || endStream_ || closing_; });
                if (closing_ || id != connections_ || endStream_) return false;
                while (!lines_.empty()) {
                    std::string line = std::move(lines_.front());
                    lines_.pop_front();
                    if (!sink.write(line.data(), line.size())) return false;
                }
                changed_.notify_all();
                return true;
            });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::jthread([this] { server_.listen_after_bind(); });
        if (!velmo::testing::eventually([this] { return server_.is_running(); })) ADD_FAILURE() << "the server never ran";
    }
    ~FakeTrafficApi() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        server_.stop();
        // The handlers use the fields below: no worker may outlive them.
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/traffic"; }
    // Sends `text` as is (include the line feed).
    void push(std::string text) {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(text));
        }
        changed_.notify_all();
    }
    // Ends the stream now open.
    void endStream() {
        {
            std::lock_guard lock(mutex_);
            endStream_ = true;
        }
        changed_.notify_all();
    }
    int connections() {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    // The Authorization header of the newest connection.
    std::string authorization() {
        std::lock_guard lock(mutex_);
        return authorization_;
    }
    bool awaitConnections(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return connections_ >= n; });
    }
    bool awaitDrained() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return lines_.empty(); });
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::jthread thread_;
    std::mutex mutex_;  // guards the fields below
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    int connections_ = 0;
    std::string authorization_;
    bool endStream_ = false;
    bool closing_ = false;
};

using testing::eventually;

class TrafficMeterTest : public ::testing::Test {
protected:
    TrafficMeterOptions options() {
        TrafficMeterOptions o;
        o.url = api.url();
        return o;
    }
    // Starts the meter and lets its first 3 s pass.
    void startAndOpen(int connectionsBefore = 0) {
        meter.startTrafficPoller();
        ASSERT_TRUE(clock.awaitWaiters(1));
        clock.advance(3s);
        ASSERT_TRUE(api.awaitConnections(connectionsBefore + 1));
    }

    FakeTrafficApi api;
    ManualClock clock;
    std::unique_ptr<HttpClient> http = makeHttpClient(Transport::Direct);
    TrafficMeter meter{*http, clock, options()};
};

TEST_F(TrafficMeterTest, RatesFollowTheLastLineAndTotalsAddUp) {
    startAndOpen();
    api.push("{\"up\":1500,\"down\":3000}\n");
    api.push("{\"up\":500,\"down\":1000}\n");
    ASSERT_TRUE(eventually([&] { return meter.getTrafficSnapshot().totalUp == 2000; }));
    EXPECT_EQ(meter.getTrafficSnapshot(), (TrafficSnapshot{500, 1000, 2000, 4000}));

    api::Request req;
    api::Response res;
    api::handleTraffic(req, res, meter);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    EXPECT_EQ(res.body, "{\"downlinkBps\":1000,\"downlinkTotal\":4000,\"uplinkBps\":500,\"uplinkTotal\":2000}\n");

    meter.stopTrafficPoller();
    meter.clearTrafficStats();
    api::handleTraffic(req, res, meter);
    EXPECT_EQ(res.body, "{\"downlinkBps\":0,\"downlinkTotal\":0,\"uplinkBps\":0,\"uplinkTotal\":0}\n");
}

// The engine's API answers only with the key of the current connect, which the meter sends as
// it is at each (re)opening; without a key it sends none.
TEST_F(TrafficMeterTest, TheStreamIsOpenedWithTheCurrentKey) {
    startAndOpen();
    EXPECT_EQ(api.authorization(), "");
    meter.stopTrafficPoller();

    ControllerKey key;
    key.set("0123456789abcdef0123456789abcdef");
    TrafficMeterOptions keyed = options();
    keyed.key = &key;
    TrafficMeter withKey{*http, clock, keyed};
    withKey.startTrafficPoller();
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(3s);
    ASSERT_TRUE(api.awaitConnections(2));
    EXPECT_TRUE(eventually([&] { return api.authorization() == "Bearer 0123456789abcdef0123456789abcdef"; }));
    withKey.stopTrafficPoller();
}

TEST_F(TrafficMeterTest, LinesThatDoNotDecodeChangeNothing) {
    startAndOpen();
    api.push("{\"up\":10,\"down\":20}\n");
    for (const char* bad : {"\n", "{\"up\":\"x\",\"down\":5}\n", "{\"up\":1.5,\"down\":5}\n", "{\"down\":5}\n",
                            "{\"up\":null,\"down\":5}\n", "[1,2]\n", "{\"up\":1,\n", "garbage\n",
                            "{\"up\":18446744073709551615,\"down\":1}\n"})
        api.push(bad);
    api.push("{\"up\":1,\"down\":2,\"other\":[1]}\n");
    ASSERT_TRUE(eventually([&] { return meter.getTrafficSnapshot().totalUp == 11; }));
    EXPECT_EQ(meter.getTrafficSnapshot(), (TrafficSnapshot{1, 2, 11, 22}));
}

TEST(TrafficLine, SkipsWhatIsNotALineOfTwoIntegers) {
    ManualClock clock;
    auto http = makeHttpClient(Transport::Direct);
    TrafficMeter meter(*http, clock);
    struct Case {
        std::string line;
        bool counted;
    };
    const Case cases[] = {
        {"{\"up\":7,\"down\":9}", true},
        {"{\"UP\":7,\"Down\":9}", true},  // keys match without regard to case
        {"", false},
        {"{\"up\":\"7\",\"down\":9}", false},
        {"{\"up\":7}", false},
        {"{\"up\":true,\"down\":9}", false},
        {"7", false},
        {"{\"up\":-5,\"down\":9}", false},  // a negative rate is no count of bytes
        {"{\"up\":5,\"down\":-9}", false},
        {"{\"up\":7,\"down\":9,\"pad\":\"" + std::string(70 * 1024, 'x') + "\"}", false},  // over 64 KiB
    };
    for (const auto& c : cases) EXPECT_EQ(meter.applyTrafficLine(c.line), c.counted) << c.line.substr(0, 40);
    EXPECT_EQ(meter.getTrafficSnapshot(), (TrafficSnapshot{7, 9, 14, 18}));
    // Totals stop at the top of their range instead of wrapping.
    meter.applyTrafficLine("{\"up\":9223372036854775807,\"down\":0}");
    EXPECT_EQ(meter.getTrafficSnapshot().totalUp, INT64_MAX);
}

TEST_F(TrafficMeterTest, AStopWithinTheFirstThreeSecondsMakesNoConnection) {
    meter.startTrafficPoller();
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(2999ms);
    meter.stopTrafficPoller();
    meter.joinStoppedMeters();
    EXPECT_EQ(meter.runningMeters(), 0);
    clock.advance(10s);
    EXPECT_EQ(meter.streamAttempts(), 0u);
    EXPECT_EQ(api.connections(), 0);
    meter.stopTrafficPoller();  // a second stop is harmless
}

TEST_F(TrafficMeterTest, ASecondStartLeavesExactlyOneMeterAndFreshCounters) {
    startAndOpen();
    api.push("{\"up\":100,\"down\":200}\n");
    ASSERT_TRUE(eventually([&] { return meter.getTrafficSnapshot().totalUp == 100; }));

    meter.startTrafficPoller();
    EXPECT_EQ(meter.getTrafficSnapshot(), TrafficSnapshot{});
    // The replaced meter ends on its own signal (its stream notices the stop) ...
    meter.joinStoppedMeters();
    EXPECT_EQ(meter.runningMeters(), 1);
    // ... and whatever the old stream still carried never reaches the new counters.
    EXPECT_EQ(meter.getTrafficSnapshot(), TrafficSnapshot{});

    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(3s);
    ASSERT_TRUE(api.awaitConnections(2));
    api.push("{\"up\":1,\"down\":2}\n");
    ASSERT_TRUE(eventually([&] { return meter.getTrafficSnapshot().totalUp == 1; }));
    EXPECT_EQ(meter.getTrafficSnapshot(), (TrafficSnapshot{1, 2, 1, 2}));
}

TEST_F(TrafficMeterTest, AStoppedMeterWhoseStreamIsOpenEndsAndCountsNoLateLine) {
    startAndOpen();
    api.push("{\"up\":5,\"down\":6}\n");
    ASSERT_TRUE(eventually([&] { return meter.getTrafficSnapshot().totalUp == 5; }));
    meter.stopTrafficPoller();
    api.push("{\"up\":50,\"down\":60}\n");
    meter.joinStoppedMeters();  // returns: the thread really ended
    EXPECT_EQ(meter.runningMeters(), 0);
    EXPECT_EQ(meter.getTrafficSnapshot(), (TrafficSnapshot{5, 6, 5, 6}));
}

TEST_F(TrafficMeterTest, ABrokenStreamIsReopenedAfterHalfASecond) {
    startAndOpen();
    api.push("{\"up\":1,\"down\":1}\n");
    ASSERT_TRUE(eventually([&] { return meter.getTrafficSnapshot().totalUp == 1; }));
    api.endStream();
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(499ms);
    EXPECT_EQ(api.connections(), 1);
    clock.advance(1ms);
    ASSERT_TRUE(api.awaitConnections(2));
    // A line over 64 KiB counts as a failed read: the stream is closed and reopened.
    api.push("{\"up\":1,\"down\":1,\"pad\":\"" + std::string(65 * 1024, 'x') + "\"}\n");
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(500ms);
    ASSERT_TRUE(api.awaitConnections(3));
    api.push("{\"up\":2,\"down\":2}\n");
    ASSERT_TRUE(eventually([&] { return meter.getTrafficSnapshot().totalUp == 3; }));
}

TEST(TrafficMeterNoEngine, RetriesEveryTwoSecondsAndKeepsZeros) {
    ManualClock clock;
    auto http = makeHttpClient(Transport::Direct);
    TrafficMeterOptions o;
    o.url = "http://127.0.0.1:9/traffic";  // nothing listens there
    TrafficMeter meter(*http, clock, o);
    meter.startTrafficPoller();
    ASSERT_TRUE(clock.awaitWaiters(1));
    EXPECT_EQ(meter.streamAttempts(), 0u);
    clock.advance(3s);
    ASSERT_TRUE(eventually([&] { return meter.streamAttempts() == 1 && clock.waiters() == 1; }));
    clock.advance(1999ms);
    EXPECT_EQ(meter.streamAttempts(), 1u);
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return meter.streamAttempts() == 2 && clock.waiters() == 1; }));
    EXPECT_EQ(meter.getTrafficSnapshot(), TrafficSnapshot{});
    meter.stopTrafficPoller();
}

TEST(TrafficMeterNoEngine, AControllerThatNeverAnswersStillLetsTheMeterStop) {
    // A socket that accepts connections (the kernel does) but never answers them.
    httplib::Server silent;
    const int port = silent.bind_to_any_port("127.0.0.1");
    ManualClock clock;
    auto http = makeHttpClient(Transport::Direct);
    TrafficMeterOptions o;
    o.url = "http://127.0.0.1:" + std::to_string(port) + "/traffic";
    TrafficMeter meter(*http, clock, o);
    meter.startTrafficPoller();
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(3s);
    ASSERT_TRUE(eventually([&] { return meter.streamAttempts() == 1; }));
    meter.stopTrafficPoller();
    meter.joinStoppedMeters();  // returns: the stop reaches a stream that carries nothing
    EXPECT_EQ(meter.runningMeters(), 0);
}

// A stream that connected but broke before its first line is an open stream that ended, not an
// engine API that is down: it is reopened after half a second too.
TEST_F(TrafficMeterTest, AStreamThatBreaksBeforeItsFirstLineIsReopenedAfterHalfASecond) {
    startAndOpen();
    api.endStream();
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(500ms);
    ASSERT_TRUE(api.awaitConnections(2));
}

}  // namespace
}  // namespace velmo
