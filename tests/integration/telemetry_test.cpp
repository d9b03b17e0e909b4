// Status report, traffic, statistics and the public IP lookup of the real client, over real
// loopback HTTP, with loopback stand-ins for the three IP services.

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/json.h"
#include "telemetry/session_log.h"
#include "tests/doubles/client_sandbox.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;

// Answers every GET with a fixed body and counts the requests.
class IpServiceStandIn {
public:
    explicit IpServiceStandIn(std::string body) : body_(std::move(body)) {
        // The pattern matches any path, so the client may append whatever it likes to origin() and
        // still gets the fixed body.
        server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
            ++requests_;
            res.set_content(body_, "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        // The port is already bound here, so origin() is valid once the constructor ends. The wait
        // below matters because httplib's stop() does nothing on a server that is not yet running,
        // and the join at destruction would then hang.
        thread_ = std::jthread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // stop() makes listen_after_bind() return. Then thread_, declared last and so destroyed first,
    // joins before server_ goes away.
    ~IpServiceStandIn() { server_.stop(); }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_; }

private:
    const std::string body_;
    httplib::Server server_;
    int port_ = 0;
    // Incremented on the server's threads while the test thread polls it, hence atomic.
    std::atomic<int> requests_{0};
    std::jthread thread_;
};

class Telemetry : public ::testing::Test {
protected:
    // Called by each test rather than from SetUp, so a test can put files in the sandbox first.
    // The environment has to be filled before startClient().
    void start() {
        sb.env()["VELMO_IP_SERVICE1"] = s1.origin();
        sb.env()["VELMO_IP_SERVICE2"] = s2.origin();
        sb.env()["VELMO_IP_SERVICE3"] = s3.origin();
        sb.startClient();
        ASSERT_TRUE(sb.waitForServing());
        useRunToken(http, sb);
    }
    JsonMap getJson(const char* path) {
        auto res = http.Get(path);
        EXPECT_TRUE(res) << path;
        if (!res) return {};
        EXPECT_EQ(res->status, 200) << path;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << path;
        return *readJson(res->body);
    }

    IpServiceStandIn s1{
        R"({"status":"success","country":"Latvia","countryCode":"LV","city":"Riga","isp":"Tet","query":"10.1.2.3"})"};
    IpServiceStandIn s2{R"({"success":false})"};
    IpServiceStandIn s3{"garbage"};
    ClientSandbox sb;
    httplib::Client http = apiClient(sb);
};

TEST_F(Telemetry, FirstRunReports) {
    start();
    auto status = http.Get("/api/status");
    ASSERT_TRUE(status);
    // Compared as raw text, so key order and the final newline are checked too.
    EXPECT_EQ(status->body,
              "{\"err\":\"\",\"maskCountryCode\":\"\",\"maskId\":\"auto\",\"maskName\":\"Авто\",\"protocol\":\"auto\","
              "\"reconnectAttempt\":0,\"status\":\"disconnected\"}\n");
    auto traffic = http.Post("/api/traffic", "", "text/plain");
    ASSERT_TRUE(traffic);
    EXPECT_EQ(traffic->body, "{\"downlinkBps\":0,\"downlinkTotal\":0,\"uplinkBps\":0,\"uplinkTotal\":0}\n");

    const CivilTime now = civilTime(makeSystemClock()->localNow());
    const JsonMap stats = getJson("/api/stats");
    EXPECT_EQ(stats["month"], std::string(monthName(now.month)) + " " + std::to_string(now.year));
    EXPECT_EQ(stats["monthUpBytes"], 0);
    EXPECT_EQ(stats["monthDownBytes"], 0);
    // With nothing stored the field is null, not an empty array.
    EXPECT_TRUE(stats["sessions"].is_null());
}

TEST_F(Telemetry, StoredSessionsAreServed) {
    std::filesystem::create_directories(sb.appDir());
    // The temporary stream closes at the end of this statement, so the file is complete before
    // start().
    std::ofstream(sb.appDir() / "sessions.json")
        << R"([{"startedAt":"2020-05-01T10:00:00.5+03:00","duration":60,"upBytes":7,"downBytes":8}])";
    start();
    const JsonMap stats = getJson("/api/stats");
    ASSERT_TRUE(stats["sessions"].is_array());
    ASSERT_EQ(stats["sessions"].size(), 1u);
    EXPECT_EQ(stats["sessions"][0]["startedAt"], "2020-05-01T10:00:00.5+03:00");
    EXPECT_EQ(stats["sessions"][0]["duration"], 60);
}

TEST_F(Telemetry, TheStartUpLookupFillsTheIpStateAndPostStartsAnother) {
    start();
    JsonMap ip;
    for (int i = 0; i < 500; ++i) {
        ip = getJson("/api/ip");
        // An idle state with no address yet must not end the loop, so both conditions are needed.
        // 500 sleeps of 20 ms give about 10 seconds, after which the expectations below fail.
        if (ip["loading"] == false && !ip["current"].is_null()) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(ip["mode"], "local");
    EXPECT_EQ(ip["current"]["ip"], "10.1.2.3");
    EXPECT_EQ(ip["current"]["city"], "Riga");
    EXPECT_TRUE(ip["previous"].is_null());
    EXPECT_GE(s1.requests(), 1);

    // Read before the POST, or the new lookup's request might already be counted and the loop
    // below would see no change.
    const int before = s1.requests();
    auto post = http.Post("/api/ip?vpn=1", "", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 202);
    EXPECT_EQ(post->body, "");
    for (int i = 0; i < 500 && s1.requests() == before; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_GT(s1.requests(), before);
}

}  // namespace
}  // namespace velmo::testing
