// Probes and diagnostics in the real client, over real loopback HTTP, with every address they
// reach pointed at loopback stand-ins.

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "tests/doubles/client_sandbox.h"
#include "tests/doubles/loopback_targets.h"
#include "tunnel/builtin_masks.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;

TEST(ProbesInClient, SlowProbesNeverHoldUpTheStatus) {
    SilentListener silent;  // takes every connection and never answers
    ClientSandbox sb;
    std::string urls;
    for (int i = 0; i < 8; ++i) urls += silent.url("/service" + std::to_string(i)) + " ";
    sb.env()["VELMO_SERVICE_PROBE_URLS"] = urls;
    sb.env()["VELMO_DIAGNOSTICS_CHECK_URL"] = silent.url("/check");
    sb.env()["VELMO_SITE_URL"] = silent.url("");
    sb.env()["VELMO_SPEED_TEST_URLS"] = silent.url("/1Mb.dat");
    sb.env()["VELMO_DNS_CHECK_HOST"] = "localhost";
    sb.startClient();
    ASSERT_TRUE(sb.waitForServing());

    std::atomic<bool> checkAnswered{false};
    std::string checkReply;
    std::jthread check([&] {
        auto http = apiClient(sb);
        http.set_read_timeout(60, 0);
        auto res = http.Get("/api/services-check");
        if (res) checkReply = res->body;
        checkAnswered = true;
    });
    auto http = apiClient(sb);
    auto post = http.Post("/api/diagnostics", "", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 202);

    // The diagnostics run is stuck in its first check, and the services check in all eight.
    bool diagnosticsBusy = false;
    for (int i = 0; i < 500 && !diagnosticsBusy; ++i) {
        auto res = http.Get("/api/diagnostics");
        ASSERT_TRUE(res);
        auto body = readJson(res->body);
        ASSERT_TRUE(body) << res->body;
        diagnosticsBusy = (*body)["running"] == true && (*body)["checks"][0]["status"] == "running";
        if (!diagnosticsBusy) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(diagnosticsBusy);

    for (int i = 0; i < 10; ++i) {
        auto status = http.Get("/api/status");
        ASSERT_TRUE(status) << i;
        EXPECT_EQ(status->status, 200);
    }
    // Every status poll was answered while both slow probes were still waiting.
    EXPECT_FALSE(checkAnswered.load());
    auto during = http.Get("/api/diagnostics");
    ASSERT_TRUE(during);
    EXPECT_THAT(during->body, ::testing::HasSubstr("\"running\":true"));

    check.join();
    auto rows = readJson(checkReply);
    ASSERT_TRUE(rows) << checkReply;
    ASSERT_EQ((*rows)["services"].size(), 8u);
    for (const auto& row : (*rows)["services"]) EXPECT_EQ(row["ok"], false) << row.dump();
    EXPECT_EQ((*rows)["services"][0]["name"], "YouTube");
    EXPECT_EQ((*rows)["services"][7]["name"], "Spotify");
}

TEST(ProbesInClient, LatencyReachesEveryMaskAndServerPingNeedsAHost) {
    LoopbackServer targets;
    targets.server().Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    targets.start();
    ClientSandbox sb;
    sb.env()["VELMO_LATENCY_URL"] = targets.url("/{host}");
    sb.startClient();
    ASSERT_TRUE(sb.waitForServing());
    auto http = apiClient(sb);

    auto latency = http.Get("/api/latency");
    ASSERT_TRUE(latency);
    EXPECT_EQ(latency->status, 200);
    EXPECT_EQ(latency->get_header_value("Content-Type"), "application/json");
    auto map = readJson(latency->body);
    ASSERT_TRUE(map) << latency->body;
    for (const auto& mask : tunnel::builtinMasks) {
        if (mask.sni.empty()) continue;
        ASSERT_TRUE(map->contains(std::string(mask.id))) << mask.id;
        EXPECT_GE((*map)[std::string(mask.id)].get<int>(), 0) << mask.id;
        EXPECT_EQ(targets.hits("/" + std::string(mask.sni)), 1) << mask.sni;
    }

    for (const char* path : {"/api/server-ping", "/api/server-ping?host=", "/api/server-ping?host=a%2Fb"}) {
        auto ping = http.Get(path);
        ASSERT_TRUE(ping) << path;
        EXPECT_EQ(ping->status, 200) << path;
        EXPECT_EQ(ping->body, "{\"ms\":-1}\n") << path;
    }
    auto before = http.Get("/api/diagnostics");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->body, "{\"checks\":[],\"running\":false}\n");
}

}  // namespace
}  // namespace velmo::testing
