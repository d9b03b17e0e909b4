// The account routes of the real binary against the stand-in service program.

#include <sys/stat.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/endpoints.h"
#include "common/json.h"
#include "tests/doubles/client_sandbox.h"
#include "tests/doubles/stand_in_service.h"

namespace velmo::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr int kAccountServicePort = 18181;

class Account : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // its service.
        ASSERT_GT(startStandInService(sb, kAccountServicePort), 0);
        sb.startClient();
        ASSERT_TRUE(sb.waitForServing());
        useRunToken(http, sb);
    }

    ClientSandbox sb;
    // Built from sb, so it must stay declared below it: members are initialised in order of
    // declaration.
    httplib::Client http = apiClient(sb);
};

TEST_F(Account, FirstAccountRequestRegistersTheDeviceAndKeepsSecretsPrivate) {
    auto res = http.Get("/api/subscription");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");

    for (const char* file : {"device_id", "tokens.json"}) {
        struct stat st {};
        ASSERT_EQ(::stat((sb.appDir() / file).c_str(), &st), 0) << file;
        // st_mode also holds the file type, so the mask keeps just the permission bits: 0100600 &
        // 0777 is 0600, read and write for the owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
    auto tokens = readJson(slurp(sb.appDir() / "tokens.json"));
    ASSERT_TRUE(tokens);
    const std::string access = (*tokens)["access"];
    const std::string deviceId = slurp(sb.appDir() / "device_id");
    // Every text contains the empty string, so an empty token would fail the checks below for the
    // wrong reason.
    ASSERT_FALSE(access.empty());
    // The pattern must match the whole content, so a trailing line feed in the file would fail
    // too.
    EXPECT_THAT(deviceId, ::testing::MatchesRegex("win-[0-9a-f]{32}"));

    // Neither the token nor the device id shows up in a reply or the start-up log.
    for (const char* path : {"/api/subscription", "/api/servers", "/api/mtproto", "/api/updates", "/api/info"}) {
        auto r = http.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_THAT(r->body, ::testing::Not(HasSubstr(access))) << path;
        EXPECT_THAT(r->body, ::testing::Not(HasSubstr(deviceId))) << path;
    }
    EXPECT_THAT(sb.startupLogText(), ::testing::Not(HasSubstr(deviceId)));
}

TEST_F(Account, UpdateCheckReadsTheSiteManifest) {
    auto res = http.Get("/api/updates");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto body = readJson(res->body);
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->is_object());
}

TEST_F(Account, UpdateCheckReportsTheManifestsVersion) {
    // The stand-in's manifest names this very version: nothing to update to.
    auto res = http.Get("/api/updates");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body,
              "{\"available\":false,\"changes\":\"Исправления и улучшения стабильности\",\"url\":\"http://127.0.0.1:" +
                  std::to_string(kAccountServicePort) + "/download\",\"version\":\"" VELMO_VERSION "\"}\n");
}

// Outside input the client re-encodes: a reply nested 100,000 levels deep must not end it.
TEST(AccountOutsideInput, DeeplyNestedServiceRepliesLeaveTheClientServing) {
    StandInService service;
    // The brackets balance, so the 200,000 bytes are well-formed JSON and depth is the one thing
    // wrong with them.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (const char* p :
         {service_path::kSubscription, service_path::kServers, service_path::kMtproto, service_path::kRelease})
        service.setFault(p, Fault::reply(deep));
    ClientSandbox sb;
    // A process gets its environment when it starts, so both addresses must be set before
    // startClient().
    sb.env()["VELMO_SERVICE_API"] = service.baseUrl();
    sb.env()["VELMO_SITE_URL"] = service.baseUrl();
    int pid = sb.startClient();
    ASSERT_TRUE(sb.waitForServing());
    httplib::Client http = apiClient(sb);

    auto sub = http.Get("/api/subscription");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->status, 200);
    // The service's reply is unusable, yet the route answers 200 with a complete record of default
    // values.
    EXPECT_EQ(sub->body, "{\"expiresAt\":null,\"isActive\":true,\"tier\":\"free\",\"trialEndsAt\":null}\n");
    auto servers = http.Get("/api/servers");
    ASSERT_TRUE(servers);
    EXPECT_EQ(servers->status, 200);
    EXPECT_THAT(servers->body, HasSubstr("\"id\":\"nl-1\""));
    // The build's fallback host (none by default: the entry then carries an empty one).
    EXPECT_THAT(servers->body, HasSubstr("\"host\":\"" + builtInFallbackServerHost() + "\""));
    auto mt = http.Get("/api/mtproto");
    ASSERT_TRUE(mt);
    // Unlike the subscription and the server list, the proxy has no substitute to offer, so the
    // failure shows.
    EXPECT_EQ(mt->status, 503);
    auto updates = http.Get("/api/updates");
    ASSERT_TRUE(updates);
    EXPECT_EQ(updates->body, "{\"available\":false}\n");
    // Exactly one call: the list above came after the service was really asked, and without a
    // retry.
    EXPECT_EQ(service.calls(service_path::kServers), 1);
    EXPECT_TRUE(sb.running(pid));
}

}  // namespace
}  // namespace velmo::testing
