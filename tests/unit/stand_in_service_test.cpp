/*
 * Checks the in-process HTTP double of the service through a real httplib client on the loopback
 * address. Each fixture case starts a service and points the client at the port it reports.
 * Protected paths are called with a Bearer token, which comes either from registering a device or
 * straight from issueToken with a chosen kind and lifetime. The cases cover token checks, refresh,
 * faults set on a path, the record of calls, and shutdown while a reply is pending.
 */
#include "tests/doubles/stand_in_service.h"
#include "tests/doubles/eventually.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;
namespace path = service_path;

class StandInServiceTest : public ::testing::Test {
protected:
    httplib::Result get(const char* p, const std::string& token) {
        return cli.Get(p, {{"Authorization", "Bearer " + token}});
    }
    std::string registerDevice(const std::string& id = "win-test") {
        auto res = cli.Post(path::kRegister, R"({"device_id":")" + id + R"("})", "application/json");
        EXPECT_TRUE(res && res->status == 200);
        return res ? readJson(res->body).value()["access_token"].get<std::string>() : "";
    }

    // Has to stay above cli, whose initialiser asks it for the port.
    StandInService service;
    httplib::Client cli{"127.0.0.1", service.port()};
};

TEST_F(StandInServiceTest, OnlySignedUnexpiredAccessTokensAreAccepted) {
    std::string access = registerDevice();
    EXPECT_EQ(get(path::kConfig, access)->status, 200);

    std::string tampered = access;
    // Picks a letter that differs from the present one, so the token surely changes: A becomes B,
    // anything else becomes A.
    tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
    EXPECT_EQ(get(path::kConfig, tampered)->status, 401);
    // A negative lifetime gives a token that had run out when it was issued. The next one is still
    // in time but of the wrong kind.
    EXPECT_EQ(get(path::kConfig, service.issueToken("access", -1s))->status, 401);
    EXPECT_EQ(get(path::kConfig, service.issueToken("refresh", 1h))->status, 401);
    EXPECT_EQ(cli.Get(path::kConfig)->status, 401);

    StandInService::Options other;
    // The foreign token below has an accepted kind and lifetime, so only its key can be the reason
    // for the 401.
    other.secret = "another key";
    StandInService foreign(other);
    EXPECT_EQ(get(path::kConfig, foreign.issueToken("access", 1h))->status, 401);
}

TEST_F(StandInServiceTest, RefreshTradesAValidRefreshTokenOnly) {
    auto ok = cli.Post(path::kRefresh, R"({"refresh_token":")" + service.issueToken("refresh", 1h) + R"("})",
                       "application/json");
    ASSERT_EQ(ok->status, 200);
    auto pair = readJson(ok->body).value();
    EXPECT_EQ(get(path::kServers, pair["access_token"].get<std::string>())->status, 200);

    // One expired token, one of the wrong kind, and one text that is no token at all.
    for (const std::string& bad : {service.issueToken("refresh", -1s), service.issueToken("access", 1h),
                                   std::string("x.y.z")}) {
        auto res = cli.Post(path::kRefresh, R"({"refresh_token":")" + bad + R"("})", "application/json");
        EXPECT_EQ(res->status, 401);
    }
}

TEST_F(StandInServiceTest, RegistrationCountsDevicesAndTokenLifetimeIsConfigurable) {
    // Registration itself still succeeds; the token it hands out is already 10 seconds out of
    // date.
    service.setAccessLifetime(-10s);
    std::string stale = registerDevice("win-a");
    EXPECT_EQ(get(path::kSubscription, stale)->status, 401);
    service.setAccessLifetime(1h);
    registerDevice("win-a");
    registerDevice("win-b");
    // Three registrations but two ids: win-a counts once.
    EXPECT_EQ(service.registeredDevices(), 2u);
    EXPECT_EQ(cli.Post(path::kRegister, "{}", "application/json")->status, 400);
}

TEST_F(StandInServiceTest, FaultsApplyTheGivenNumberOfTimes) {
    std::string access = registerDevice();
    // Each request uses up one of the two, so the third gets the normal answer.
    service.setFault(path::kServers, Fault::unauthorized(2));
    EXPECT_EQ(get(path::kServers, access)->status, 401);
    EXPECT_EQ(get(path::kServers, access)->status, 401);
    EXPECT_EQ(get(path::kServers, access)->status, 200);

    service.setFault(path::kServers, Fault::objectInsteadOfArray(1));
    EXPECT_TRUE(readJson(get(path::kServers, access)->body).value().is_object());
    EXPECT_TRUE(readJson(get(path::kServers, access)->body).value().is_array());

    service.setFault(path::kMtproto, Fault::malformedJson());
    EXPECT_FALSE(readJson(get(path::kMtproto, access)->body));
    // A slow fault delays the reply but leaves its status at 200.
    service.setFault(path::kMtproto, Fault::slow(20ms));
    EXPECT_EQ(get(path::kMtproto, access)->status, 200);
    service.clearFaults();
    EXPECT_TRUE(readJson(get(path::kMtproto, access)->body));
}

TEST_F(StandInServiceTest, RecordsEveryCall) {
    std::string access = registerDevice();
    cli.Post(path::kSupport, {{"Authorization", "Bearer " + access}}, R"({"message":"a"})", "application/json");
    cli.Post(path::kSupport, {{"Authorization", "Bearer " + access}}, R"({"message":"b"})", "application/json");
    EXPECT_EQ(service.calls(path::kSupport), 2);
    EXPECT_EQ(service.calls(path::kRegister), 1);
    EXPECT_EQ(service.calls(path::kConfig), 0);
    // Two support messages and the registration.
    EXPECT_EQ(service.totalCalls(), 3);
    auto all = service.requests(path::kSupport);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].body, R"({"message":"a"})");
    EXPECT_EQ(service.lastRequest(path::kSupport)->body, R"({"message":"b"})");
    // Found by its lower-case name although it was sent as "Authorization".
    EXPECT_EQ(service.lastRequest(path::kSupport)->header("authorization"), "Bearer " + access);
    EXPECT_EQ(cli.Get(path::kSupport, {{"Authorization", "Bearer " + access}})->status, 405);
    service.resetCalls();
    EXPECT_EQ(service.totalCalls(), 0);
    EXPECT_FALSE(service.lastRequest(path::kSupport));
}

TEST_F(StandInServiceTest, ReleaseManifestNeedsNoAuthorisation) {
    auto res = cli.Get(path::kRelease);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(readJson(res->body).value()["version"], VELMO_VERSION);
}

TEST(StandInServiceShutdown, SlowReplyDoesNotHoldUpTheEnd) {
    auto service = std::make_unique<StandInService>();
    service->setFault(path::kRelease, Fault::slow(1h));
    // The port is copied into the lambda, because service is reset while this thread may still be
    // in its call.
    std::jthread caller([port = service->port()] {
        httplib::Client cli("127.0.0.1", port);
        (void)cli.Get(path::kRelease);
    });
    // Without this wait the reset could come before the request arrives, and there would be no
    // slow reply to interrupt.
    ASSERT_TRUE(velmo::testing::eventually([&] { return service->calls(path::kRelease) != 0; }));
    service.reset();  // returns although the reply was due in an hour
}

}  // namespace
}  // namespace velmo::testing
