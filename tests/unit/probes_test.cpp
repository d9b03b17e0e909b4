// Reachability probes against loopback stand-ins: mask latency, services check, server ping.

#include "telemetry/probes.h"

#include "api/probe_routes.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/net.h"
#include "tests/doubles/loopback_targets.h"
#include "tests/doubles/eventually.h"
#include "tunnel/builtin_masks.h"

namespace velmo::telemetry {
using api::handleLatency;
using api::handleServerPing;
using api::handleServicesCheck;
using api::Request;
using api::Response;
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::SilentListener;

// Answers every path "/status/<code>" with that status, after `delay` for "/slow/<code>".
void serveStatuses(LoopbackServer& s) {
    // Group 1 of the pattern holds the digits, so /status/503 answers with 503.
    s.server().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        res.set_content("body", "text/plain");
    });
    s.server().Get(R"(/slow/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        std::this_thread::sleep_for(150ms);
        res.status = std::stoi(req.matches[1]);
    });
    // Ends in a 404, which counts as reachable, so a probe that follows the redirect reports
    // success.
    s.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/status/404");
    });
    s.start();
}

// A service counts as reachable when it answers with a status below 500: 404 and 499 pass, 500 and
// 503 do not. A refused connect and a missing answer fail as well.
TEST(Probes, ServicesReportReachabilityInListOrderWhateverOrderTheyFinish) {
    LoopbackServer target;
    serveStatuses(target);
    SilentListener silent;
    const int refused = testing::closedLoopbackPort();
    auto http = makeHttpClient(Transport::Direct);
    struct Case {
        std::string url;
        bool ok;
    };
    const std::vector<Case> cases = {
        {target.url("/slow/200"), true},  // finishes last
        {target.url("/status/404"), true},
        {target.url("/status/503"), false},
        {target.url("/status/500"), false},
        {target.url("/status/499"), true},
        {target.url("/moved"), true},  // 302 followed to a 404
        {"http://127.0.0.1:" + std::to_string(refused) + "/", false},
        {silent.url(), false},  // never answers: runs into the limit
    };
    std::vector<std::string> urls;
    for (const auto& c : cases) urls.push_back(c.url);
    ProbeLimits limits;
    // Long enough for the 150 ms of the slow target, short enough to end the wait for the silent
    // one soon.
    limits.service = 400ms;
    auto clock = makeSystemClock();
    // The empty target list and the null connector belong to the latency and ping probes, which
    // this test does not run.
    Probes probes(*http, {}, serviceProbeList(urls), nullptr, *clock, limits);

    auto rows = probes.servicesCheck();

    ASSERT_EQ(rows.size(), 8u);
    // Only addresses were passed in, so the names come from serviceProbeList, matched by position.
    const char* names[] = {"YouTube", "Instagram", "Facebook", "X (Twitter)", "Discord", "Telegram", "ChatGPT", "Spotify"};
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].name, names[i]);
        EXPECT_EQ(rows[i].ok, cases[i].ok) << cases[i].url;
        EXPECT_GE(rows[i].ms, 0) << cases[i].url;
    }
    // The silent service is reported with the time it was given, not as an instant failure.
    EXPECT_GE(rows[7].ms, 200);
    EXPECT_EQ(target.hits("/moved"), 1);
}

TEST(Probes, ServicesReplyKeepsFieldOrderAndTheTimeOfAFailure) {
    ManualClock clock;
    LoopbackServer target;
    // 503 after 6007 ms of the injected clock: not reachable, with its time.
    target.server().Get("/busy", [&](const httplib::Request&, httplib::Response& res) {
        clock.advance(6007ms);
        res.status = 503;
    });
    target.start();
    auto http = makeHttpClient(Transport::Direct);
    Probes probes(*http, {}, {{"YouTube", target.url("/busy")}}, nullptr, clock);
    Request req;
    Response res;
    handleServicesCheck(req, res, probes);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    EXPECT_EQ(res.body, "{\"services\":[{\"name\":\"YouTube\",\"ok\":false,\"ms\":6007}],\"via\":\"direct\"}\n");
}

TEST(Probes, LatencyKeepsEveryMaskAndGivesMinusOneOnFailure) {
    LoopbackServer target;
    serveStatuses(target);
    auto http = makeHttpClient(Transport::Direct);
    const int refused = testing::closedLoopbackPort();
    // The ids are out of order on purpose, so that the check for byte order below means something.
    // Unlike the services check, a 503 is a valid measurement here; only a name that does not
    // resolve or a refused connect gives -1. The .invalid domain is reserved and never resolves in
    // public DNS.
    std::vector<LatencyTarget> targets = {
        {"zeta", target.url("/status/200")},
        {"alpha", target.url("/status/503")},  // any status counts
        {"mid", "http://no-such-mask-host.invalid/"},
        {"beta", "http://127.0.0.1:" + std::to_string(refused) + "/"},
    };
    auto clock = makeSystemClock();
    Probes probes(*http, targets, {}, nullptr, *clock);

    Request req;
    Response res;
    handleLatency(req, res, probes);

    auto reply = readJson(res.body);
    ASSERT_TRUE(reply) << res.body;
    ASSERT_EQ(reply->size(), 4u);
    EXPECT_GE((*reply)["zeta"].get<int>(), 0);
    EXPECT_GE((*reply)["alpha"].get<int>(), 0);
    EXPECT_EQ((*reply)["mid"].get<int>(), -1);
    EXPECT_EQ((*reply)["beta"].get<int>(), -1);
    EXPECT_EQ(res.body.substr(0, 9), "{\"alpha\":");  // keys in byte order
    EXPECT_EQ(res.body.back(), '\n');
}

TEST(Probes, LatencyTargetsAreTheMasksWithAServerName) {
    // Masks with an empty sni have no host to put into the address and are left out, so the count
    // is compared with the masks that have one. The checks on the first target rely on the first
    // built-in mask having an sni.
    auto targets = maskLatencyTargets("https://{host}/");
    size_t withSni = 0;
    for (const auto& mask : tunnel::builtinMasks)
        if (!mask.sni.empty()) ++withSni;
    ASSERT_EQ(targets.size(), withSni);
    EXPECT_EQ(targets[0].id, std::string(tunnel::builtinMasks[0].id));
    EXPECT_EQ(targets[0].url, "https://" + std::string(tunnel::builtinMasks[0].sni) + "/");
    // The placeholder may stand anywhere in the address, here in the path, which lets a loopback
    // server take the place of the real hosts.
    EXPECT_EQ(maskLatencyTargets("http://127.0.0.1:9/{host}")[0].url,
              "http://127.0.0.1:9/" + std::string(tunnel::builtinMasks[0].sni));
}

// Records the connects asked for and answers from a script.
struct ScriptedConnector {
    // Call number n is answered by entry n-1. A call beyond the end makes at() throw, so a test
    // with too short a script fails loudly.
    std::vector<Result<std::chrono::milliseconds>> script;
    std::vector<std::tuple<std::string, int, std::chrono::milliseconds>> calls;

    TcpConnector fn() {
        // The returned function keeps a pointer to this object, so the connector must outlive the
        // Probes that use it.
        return [this](const std::string& host, int port, std::chrono::milliseconds limit) {
            calls.emplace_back(host, port, limit);
            auto r = script.at(calls.size() - 1);
            return r;
        };
    }
};

std::string ping(const Probes& probes, const std::string& query) {
    Request req;
    if (query != "<none>") req.params.emplace("host", query);
    Response res;
    handleServerPing(req, res, probes);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    return res.body;
}

TEST(Probes, ServerPingTakesTheBestOfThreeConnectsToPort443) {
    ScriptedConnector connector;
    // The smallest value is in the middle, so taking the first or the last attempt instead of the
    // minimum would give 80 or 50 and fail.
    connector.script = {std::chrono::milliseconds(80), std::chrono::milliseconds(35), std::chrono::milliseconds(50)};
    auto http = makeHttpClient(Transport::Direct);
    ManualClock clock;
    Probes probes(*http, {}, {}, connector.fn(), clock);

    EXPECT_EQ(ping(probes, "vpn1.example.com"), "{\"ms\":35}\n");
    ASSERT_EQ(connector.calls.size(), 3u);
    for (const auto& [host, port, limit] : connector.calls) {
        EXPECT_EQ(host, "vpn1.example.com");
        EXPECT_EQ(port, 443);
        EXPECT_EQ(limit, 2000ms);
    }
}

TEST(Probes, ServerPingIgnoresFailedAttemptsAndGivesMinusOneWhenAllFail) {
    auto http = makeHttpClient(Transport::Direct);
    ManualClock clock;
    ScriptedConnector some;
    // A failed attempt must neither end the series nor count as a time: the only success, 61, is
    // the result.
    some.script = {Error{"refused"}, std::chrono::milliseconds(61), Error{"timed out"}};
    EXPECT_EQ(ping(Probes(*http, {}, {}, some.fn(), clock), "10.0.0.1"), "{\"ms\":61}\n");
    ScriptedConnector none;
    none.script = {Error{"refused"}, Error{"refused"}, Error{"refused"}};
    EXPECT_EQ(ping(Probes(*http, {}, {}, none.fn(), clock), "10.0.0.1"), "{\"ms\":-1}\n");
    // Failures do not cut the series short; all three attempts are made before -1 is given.
    EXPECT_EQ(none.calls.size(), 3u);
}

TEST(Probes, ServerPingRefusesHostsThatAreNoHostWithoutNetworkAccess) {
    auto http = makeHttpClient(Transport::Direct);
    ScriptedConnector connector;  // an empty script: any call would throw
    ManualClock clock;
    Probes probes(*http, {}, {}, connector.fn(), clock);
    // Covers a missing and an empty host, one character over the length limit (254, while 253
    // passes below), and characters outside a plain host name or address. An IPv6 address is taken
    // bare, as ::1, but not in brackets.
    for (const std::string& host :
         {std::string("<none>"), std::string(), std::string(254, 'a'), std::string("host/path"),
          std::string("a b"), std::string("x;rm -rf"), std::string("[::1]"),
          std::string("host\n"), std::string("user@host"), std::string("\xD1\x8F.example")}) {
        EXPECT_EQ(ping(probes, host), "{\"ms\":-1}\n") << host;
    }
    EXPECT_TRUE(connector.calls.empty());
    EXPECT_TRUE(isPingableHost(std::string(253, 'a')));
    EXPECT_TRUE(isPingableHost("::1"));
    EXPECT_TRUE(isPingableHost("192.0.2.7"));
}

TEST(Probes, ServerPingWithTheRealConnector) {
    auto http = makeHttpClient(Transport::Direct);
    ManualClock clock;
    LoopbackServer open;
    open.start();
    ProbeLimits toOpen;
    // Replaces the usual port 443, which a test cannot count on, with the one the loopback server
    // got.
    toOpen.pingPort = open.port();
    auto reached = readJson(ping(Probes(*http, {}, {}, tcpConnect, clock, toOpen), "127.0.0.1"));
    ASSERT_TRUE(reached);
    // A loopback connect can take less than a millisecond, so 0 is a valid time and only a
    // negative value means failure.
    EXPECT_GE((*reached)["ms"].get<int>(), 0);
    ProbeLimits toClosed;
    toClosed.pingPort = testing::closedLoopbackPort();
    EXPECT_EQ(ping(Probes(*http, {}, {}, tcpConnect, clock, toClosed), "127.0.0.1"), "{\"ms\":-1}\n");
}

// A burst of latency requests while one runs joins it: the targets are asked once, and every
// request gets the same answer.
TEST(Probes, RequestsForARunningProbeJoinIt) {
    LoopbackServer target;
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> asked{0};
    target.server().Get("/held", [&](const httplib::Request&, httplib::Response& res) {
        ++asked;
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return released; });
        res.status = 200;
    });
    target.start();
    auto http = makeHttpClient(Transport::Direct);
    std::vector<LatencyTarget> targets = {{"a", target.url("/held")}, {"b", target.url("/held")}, {"c", target.url("/held")}};
    auto clock = makeSystemClock();
    Probes probes(*http, targets, {}, nullptr, *clock);

    std::vector<std::string> replies(8);
    std::vector<std::thread> requests;
    requests.emplace_back([&] { replies[0] = toJson(probes.latency()); });
    ASSERT_TRUE(testing::eventually([&] { return asked >= 3; }));
    ASSERT_EQ(asked, 3);
    std::atomic<int> waiting{0};
    for (int r = 1; r < 8; ++r) {
        requests.emplace_back([&, r] {
            ++waiting;
            replies[r] = toJson(probes.latency());
        });
    }
    ASSERT_TRUE(testing::eventually([&] { return waiting >= 7; }));
    std::this_thread::sleep_for(200ms);  // they are inside latency() by now
    {
        std::lock_guard lock(m);
        released = true;
    }
    cv.notify_all();
    for (auto& t : requests) t.join();
    EXPECT_EQ(asked, 3);
    for (const auto& reply : replies) EXPECT_EQ(reply, replies[0]);
}

}  // namespace
}  // namespace velmo::telemetry
