/*
 * Runs an IpTracker against three local HTTP servers that take the place of the public IP
 * services, and checks what it parses, keeps and reports. A test scripts the servers, starts a
 * lookup directly or through the API handler, and reads the tracker's state or the JSON reply. The
 * servers' handlers run on other threads and share the script with the test under a mutex. Holding
 * answers back freezes a lookup midway, which makes the loading state, the first-answer rule and
 * the joining of requests testable.
 */
#include "telemetry/ip_tracker.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/doubles/eventually.h"
#include <httplib.h>

#include "tunnel/connection_state.h"
#include "api/http_types.h"
#include "api/telemetry_routes.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

// A stand-in for one public IP service: answers every GET with the scripted body, optionally
// holding the answer back until released.
class FakeIpService {
public:
    // The order matters: the handler is registered before the server listens, the port is known
    // before the thread starts, and the constructor waits until the server runs, so origin() can
    // be used at once and stop() finds a running server.
    FakeIpService() {
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            // Counted before the wait, so awaitRequests() sees a request whose answer is still
            // held.
            ++requests_;
            target_ = req.target;
            arrived_.notify_all();
            // The wait gives up the mutex, so the test can script and release meanwhile. Status
            // and body are read after it: an answer() called during a hold applies to the held
            // request too. closing_ ends the wait even while held_ is true.
            released_.wait(lock, [&] { return !held_ || closing_; });
            res.status = status_;
            res.set_content(body_, "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::jthread([this] { server_.listen_after_bind(); });
        if (!velmo::testing::eventually([this] { return server_.is_running(); })) ADD_FAILURE() << "the server never ran";
    }
    // Wakes held handlers first, since stopping and joining the server would otherwise wait for
    // them without end.
    ~FakeIpService() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        released_.notify_all();
        server_.stop();
        // The handlers use the fields below: no worker may outlive them.
        thread_.join();
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void answer(std::string body, int status = 200) {
        std::lock_guard lock(mutex_);
        body_ = std::move(body);
        status_ = status;
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }
    bool awaitRequests(int n) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, 10s, [&] { return requests_ >= n; });
    }
    std::string target() {
        std::lock_guard lock(mutex_);
        return target_;
    }
    int requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::jthread thread_;
    std::mutex mutex_;  // guards the fields below
    std::condition_variable arrived_;
    std::condition_variable released_;
    std::string body_ = "{}";
    int status_ = 200;
    bool held_ = false;
    bool closing_ = false;
    int requests_ = 0;
    std::string target_;
};

// The services name things differently: the address is under query in the first and ip in the
// others, and the second nests its isp inside connection.
constexpr const char* kGood1 =
    R"({"status":"success","country":"Netherlands","countryCode":"NL","city":"Amsterdam","isp":"Hoster B.V.","query":"1.2.3.4"})";
constexpr const char* kGood2 =
    R"({"ip":"2.2.2.2","success":true,"country":"Finland","country_code":"FI","city":"Helsinki","connection":{"asn":1,"isp":"Telia"}})";
constexpr const char* kGood3 = R"({"ip":"3.3.3.3"})";

// Members are built in declared order: the servers have their ports before endpoints() reads them,
// and http outlives the tracker that refers to it, since the tracker is declared last and
// destroyed first.
class IpTrackerTest : public ::testing::Test {
protected:
    IpTrackerTest() {
        // The three services fail unless a test scripts them, so a test sets just the answers it
        // needs and a success can be traced to them.
        s1.answer(R"({"status":"fail","message":"reserved range","query":"1.2.3.4"})");
        s2.answer(R"({"success":false,"message":"Invalid IP address"})");
        s3.answer("{}");
    }
    ~IpTrackerTest() override {
        // Released first, so that a lookup still under way need not sit out its timeout before
        // waitIdle() returns.
        for (auto* s : {&s1, &s2, &s3}) s->release();
        tracker.waitIdle();
    }
    Endpoints endpoints() {
        Endpoints e;
        e.ipService1 = s1.origin();
        e.ipService2 = s2.origin();
        e.ipService3 = s3.origin();
        return e;
    }
    IpTrackerOptions options() {
        IpTrackerOptions o;
        o.serviceTimeout = 1500ms;  // short for the service that never answers
        return o;
    }
    // Calls the route handler directly, with no server between. A GET returns the JSON body; a
    // POST starts a lookup, must be answered 202 with no body, and returns an empty string without
    // waiting for the lookup.
    std::string ipReply(const std::string& method = "GET") {
        api::Request req;
        req.method = method;
        api::Response res;
        api::handleIP(req, res, tracker, state);
        if (method == "POST") {
            EXPECT_EQ(res.status, 202);
            EXPECT_EQ(res.body, "");
            return {};
        }
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.header("Content-Type"), "application/json");
        return res.body;
    }
    void lookup() {
        tracker.refreshIPAsync();
        tracker.waitIdle();
    }

    FakeIpService s1, s2, s3;
    ConnectionState state;
    std::unique_ptr<HttpClient> http = makeHttpClient(Transport::Direct);
    IpTracker tracker{*http, endpoints(), options()};
};

TEST_F(IpTrackerTest, EachServiceIsAskedItsOwnPathAndQuery) {
    s1.answer(kGood1);
    s2.answer(kGood2);
    s3.answer(kGood3);
    EXPECT_EQ(*tracker.fetchIPFromService1(), (IpSnapshot{"1.2.3.4", "Netherlands", "NL", "Amsterdam", "Hoster B.V."}));
    EXPECT_EQ(s1.target(), "/json/?fields=status,message,country,countryCode,city,isp,query");
    EXPECT_EQ(*tracker.fetchIPFromService2(), (IpSnapshot{"2.2.2.2", "Finland", "FI", "Helsinki", "Telia"}));
    EXPECT_EQ(s2.target(), "/");
    EXPECT_EQ(*tracker.fetchIPFromService3(), (IpSnapshot{"3.3.3.3", "", "", "", ""}));
    EXPECT_EQ(s3.target(), "/?format=json");
}

TEST_F(IpTrackerTest, ServicesFailOnBadAnswers) {
    struct Case {
        FakeIpService* service;
        std::string body;
        int status;
    };
    // A usable address is not enough: a success of false or a connection of the wrong type still
    // fails the answer. The pad makes a valid reply too large, so its size alone is at fault.
    const Case cases[] = {
        {&s1, R"({"status":"fail","query":"1.2.3.4"})", 200},
        {&s1, R"({"status":"success","query":""})", 200},
        {&s1, R"({"status":"success","query":5})", 200},
        {&s1, "<html>busy</html>", 503},
        {&s2, R"({"ip":"2.2.2.2","success":false})", 200},
        {&s2, R"({"ip":"2.2.2.2","success":true,"connection":"none"})", 200},
        {&s2, "", 200},
        {&s3, R"({"ip":""})", 200},
        {&s3, "[\"1.1.1.1\"]", 200},
        {&s3, R"({"ip":"3.3.3.3","pad":")" + std::string(100 * 1024, 'x') + "\"}", 200},  // over the body cap
    };
    for (const auto& c : cases) {
        c.service->answer(c.body, c.status);
        auto r = c.service == &s1 ? tracker.fetchIPFromService1()
                 : c.service == &s2 ? tracker.fetchIPFromService2()
                                    : tracker.fetchIPFromService3();
        EXPECT_FALSE(r) << c.body.substr(0, 60);
    }
}

TEST_F(IpTrackerTest, TheFirstGoodAnswerWinsWithoutWaitingForTheOthers) {
    s1.answer(kGood1);
    s2.answer(kGood2);
    s3.answer(kGood3);
    // These two have good answers ready but hold them, so the result must be the first service's.
    s2.hold();
    s3.hold();
    auto r = tracker.fetchIPFromWeb();  // returns while services 2 and 3 still hold their answers
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (IpSnapshot{"1.2.3.4", "Netherlands", "NL", "Amsterdam", "Hoster B.V."}));
    EXPECT_TRUE(s2.awaitRequests(1));
    EXPECT_TRUE(s3.awaitRequests(1));
}

TEST_F(IpTrackerTest, OnlyTheThirdServiceSucceeds) {
    // The other two keep the fixture's failing answers. This service gives just an address, so the
    // remaining fields are empty strings rather than null.
    s3.answer(R"({"ip":"9.9.9.9"})");
    lookup();
    EXPECT_EQ(ipReply(),
              "{\"mode\":\"local\",\"current\":{\"ip\":\"9.9.9.9\",\"country\":\"\",\"countryCode\":\"\",\"city\":\"\","
              "\"isp\":\"\"},\"previous\":null,\"loading\":false}\n");
}

TEST_F(IpTrackerTest, AllFailingLeavesNothingAndStopsLoading) {
    s1.answer("not json", 500);
    s2.answer(std::string(8 * 1024 * 1024, '{'));  // huge and nested
    s3.hold();                                      // never answers within the limit
    lookup();
    EXPECT_EQ(ipReply(), "{\"mode\":\"local\",\"current\":null,\"previous\":null,\"loading\":false}\n");
}

TEST_F(IpTrackerTest, PreviousChangesOnlyWhenTheAddressChanges) {
    s1.answer(kGood1);
    lookup();
    EXPECT_EQ(tracker.state().current->ip, "1.2.3.4");
    EXPECT_FALSE(tracker.state().previous);

    s1.answer(R"({"status":"success","query":"5.6.7.8","city":"Riga"})");
    lookup();
    EXPECT_EQ(tracker.state().current->ip, "5.6.7.8");
    EXPECT_EQ(tracker.state().previous->ip, "1.2.3.4");

    // Same address, other city: current is replaced, while previous keeps 1.2.3.4. Shifting on
    // each success would have made it 5.6.7.8.
    s1.answer(R"({"status":"success","query":"5.6.7.8","city":"Tallinn"})");
    lookup();
    EXPECT_EQ(tracker.state().current->city, "Tallinn");
    EXPECT_EQ(tracker.state().previous->ip, "1.2.3.4");

    // A failed lookup keeps both.
    s1.answer("{}");
    lookup();
    EXPECT_EQ(tracker.state().current->ip, "5.6.7.8");
    EXPECT_EQ(tracker.state().previous->ip, "1.2.3.4");
}

TEST_F(IpTrackerTest, PostAnswers202AndGetShowsLoadingUntilTheLookupEnds) {
    s1.answer(kGood1);
    // With the answers held, the lookup is still running when the GET follows the POST, so loading
    // is true without a race.
    s1.hold();
    s2.hold();
    s3.hold();
    state.setState(ConnectionStatus::Connected);
    ipReply("POST");
    EXPECT_EQ(ipReply(), "{\"mode\":\"vpn\",\"current\":null,\"previous\":null,\"loading\":true}\n");
    s1.release();
    s2.release();
    s3.release();
    tracker.waitIdle();
    const JsonMap j = *readJson(ipReply());
    EXPECT_EQ(j["loading"], false);
    EXPECT_EQ(j["current"]["ip"], "1.2.3.4");
    EXPECT_EQ(j["mode"], "vpn");
}

// Hundreds of lookup requests while one runs start no lookup of their own: they join it and
// make one more follow it, whose answer is the one that stays.
TEST_F(IpTrackerTest, LookupsAskedForWhileOneRunsJoinItAndOneMoreFollows) {
    s1.answer(kGood1);
    // The holds keep the first lookup running through the 400 POSTs and the sleep, which have to
    // fit in its 1500 ms timeout; past that it would end and the next one would start early.
    for (auto* s : {&s1, &s2, &s3}) s->hold();
    for (int i = 0; i < 400; ++i) ipReply("POST");
    ASSERT_TRUE(s1.awaitRequests(1));
    std::this_thread::sleep_for(100ms);  // time for any lookup wrongly started to ask too
    EXPECT_EQ(s1.requests(), 1);
    EXPECT_EQ(s2.requests(), 1);
    s1.answer(R"({"status":"success","query":"5.6.7.8"})");  // what the following lookup finds
    for (auto* s : {&s1, &s2, &s3}) s->release();
    tracker.waitIdle();
    EXPECT_EQ(s1.requests(), 2);
    EXPECT_EQ(s2.requests(), 2);
    EXPECT_EQ(s3.requests(), 2);
    const JsonMap j = *readJson(ipReply());
    EXPECT_EQ(j["loading"], false);
    EXPECT_EQ(j["current"]["ip"], "5.6.7.8");
}

TEST_F(IpTrackerTest, TheDirectTransportIgnoresProxyVariables) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        setenv(name, "http://127.0.0.1:9", 1);  // nothing listens on the discard port
    // A no_proxy entry could exempt loopback and let the test pass even if the proxy variables
    // were heeded.
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    s1.answer(kGood1);
    auto r = tracker.fetchIPFromService1();
    // Cleared before the ASSERT, which leaves the test when it fails: the variables belong to the
    // process and would reach later tests.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        unsetenv(name);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->ip, "1.2.3.4");
}

// Nothing listens on the discard port: a lookup sent there fails, one sent direct succeeds.
TEST_F(IpTrackerTest, EachLookupAsksTheRouteOnceAndAllThreeServicesTakeIt) {
    s1.answer(kGood1);
    s2.answer(kGood2);
    s3.answer(kGood3);
    std::atomic<int> asked{0};
    std::atomic<bool> tunnelUp{true};
    IpTracker routed{*http, endpoints(), options(), [&] {
                         ++asked;
                         return tunnelUp ? std::string("http://127.0.0.1:9") : std::string();
                     }};
    // The callback's result is the proxy to use, and an empty string means direct. The three
    // services would answer a direct request well, so a single one that skipped the proxy would
    // make this lookup succeed.
    auto throughProxy = routed.fetchIPFromWeb();
    EXPECT_FALSE(throughProxy) << "answered directly: " << throughProxy->ip;
    EXPECT_EQ(asked, 1);
    tunnelUp = false;
    auto direct = routed.fetchIPFromWeb();
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ(asked, 2);
    routed.waitIdle();
}

}  // namespace
}  // namespace velmo
