/*
 * Checks the JSON that handleStatus answers with, calling it directly and not through a server.
 * The reply is put together from the connection state, the stored settings, the session log and
 * the unset proxy address, so a case changes one of these sources and asks for another report. One
 * reply cache lives as long as the case, which means that later reports also show whether a kept
 * text is given out after something changed. Some cases compare the whole text, others only the
 * parsed fields.
 */
#include "api/status_routes.h"

#include <fstream>

#include <gtest/gtest.h>

#include "telemetry/traffic_meter.h"
#include "tests/doubles/temp_dir.h"
#include "tunnel/builtin_masks.h"

namespace velmo {
namespace {

class StatusReport : public ::testing::Test {
protected:
    // Hands the same cache to each call, so a later report in a case may be served from the text
    // an earlier one left there. Status and content type are checked every time.
    std::string report() {
        api::Request req;
        req.method = "GET";
        api::Response res;
        api::handleStatus(req, res, state, settings, sessions, cache, unsetProxy);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.header("Content-Type"), "application/json");
        return res.body;
    }
    JsonMap reportJson() { return *readJson(report()); }
    void select(const std::string& mask, const std::string& protocol) {
        // Changes both fields in one update. A failed ASSERT leaves only this helper, not the case
        // that called it.
        ASSERT_TRUE(settings.update([&](Settings& s) {
            s.selectedMaskId = mask;
            s.selectedProtocol = protocol;
        }));
    }

    // The order of the members matters: settings is built from appDir and *platform, traffic from
    // *http and clock, and sessions from appDir, clock and traffic. Each has to stay below what it
    // is given.
    testing::TempDir dir;
    AppDir appDir{dir / "app"};
    std::unique_ptr<Platform> platform = makePosixPlatform({dir / "registry.json"});
    SettingsStore settings{appDir, *platform};
    ConnectionState state;
    ManualClock clock;
    std::unique_ptr<HttpClient> http = makeHttpClient(Transport::Direct);
    TrafficMeter traffic{*http, clock};
    SessionLog sessions{appDir, clock, traffic};
    api::StatusReplyCache cache;  // one for the whole case, as the route keeps one
    std::string unsetProxy;       // as the route passes it: empty where the proxy can be set
};

TEST_F(StatusReport, RightAfterStartWithNoSettingsFile) {
    settings.load();
    // The whole text is compared, which also fixes the sorted keys, the missing spaces and the
    // newline at the end. Keys that don't apply, such as blocked, errorKind or tunnel, are left
    // out and not sent empty.
    EXPECT_EQ(report(),
              "{\"err\":\"\",\"maskCountryCode\":\"\",\"maskId\":\"auto\",\"maskName\":\"Авто\",\"protocol\":\"auto\","
              "\"reconnectAttempt\":0,\"status\":\"disconnected\"}\n");
}

TEST_F(StatusReport, BlockedLeadsTheReportOnlyWhileTheKillSwitchHoldsTheInternet) {
    settings.load();
    state.setErr(ConnectionStatus::Error, ErrorKind::EngineStopped, "sing-box остановился неожиданно");
    state.setBlocked(true);
    // "blocked" comes first because the keys are sorted and it precedes "err".
    EXPECT_EQ(report(),
              "{\"blocked\":true,\"err\":\"sing-box остановился неожиданно\",\"errorKind\":\"engine-stopped\","
              "\"maskCountryCode\":\"\","
              "\"maskId\":\"auto\",\"maskName\":\"Авто\",\"protocol\":\"auto\",\"reconnectAttempt\":0,"
              "\"status\":\"error\"}\n");
    state.setBlocked(false);
    // Once the block is lifted the key is gone, not false.
    EXPECT_FALSE(reportJson().contains("blocked"));
}

// Whether traffic goes through is part of the report while connected, and only then.
TEST_F(StatusReport, TheTunnelCheckShowsOnlyWhileConnected) {
    settings.load();
    // Set while disconnected and kept: the change to Connected alone makes the word appear below.
    state.setTunnel("ok");
    EXPECT_FALSE(reportJson().contains("tunnel"));
    state.setState(ConnectionStatus::Connected);
    EXPECT_EQ(reportJson()["tunnel"], "ok");
    // An empty word takes the key out again, even while connected.
    state.setTunnel("");
    EXPECT_FALSE(reportJson().contains("tunnel"));
}

// On a desktop whose proxy the client cannot set, the report names the address to set by hand
// while the engine runs (connecting or connected), and only then; elsewhere never.
TEST_F(StatusReport, AnUnsetProxyIsNamedWhileTheEngineRuns) {
    settings.load();
    struct Case {
        ConnectionStatus word;
        bool named;
    };
    // Two addresses and four states make eight reports, of which only two name the proxy:
    // Connecting and Connected with the address set.
    for (const std::string address : {"127.0.0.1:2080", ""}) {
        unsetProxy = address;
        for (const Case& c : {Case{ConnectionStatus::Disconnected, false}, Case{ConnectionStatus::Connecting, true},
                              Case{ConnectionStatus::Connected, true}, Case{ConnectionStatus::Error, false}}) {
            SCOPED_TRACE(std::string(statusWord(c.word)) + " with \"" + address + "\"");
            state.setState(c.word);
            const JsonMap j = reportJson();
            if (c.named && !address.empty()) EXPECT_EQ(j["proxyUnset"], address);
            else EXPECT_FALSE(j.contains("proxyUnset"));
        }
    }
}

TEST_F(StatusReport, MaskAndProtocolAsSelected) {
    // The mask whose name and country stand in for an id that isn't found. The other one is taken
    // from further down the list, so a lookup that stopped at the front would show.
    const auto& first = tunnel::builtinMasks.front();
    const auto& other = tunnel::builtinMasks[3];
    struct Case {
        std::string mask, protocol;
        std::string maskId, maskName, countryCode, reportedProtocol;
    };
    // The reply repeats an unknown id as it was stored and only borrows the name and country.
    // "AUTO" lands there too, as the comparison with "auto" minds the case. An empty mask or
    // protocol is reported as "auto".
    const Case cases[] = {
        {"", "", "auto", "Авто", "", "auto"},
        {"auto", "hq", "auto", "Авто", "", "hq"},
        {std::string(other.id), "vless", std::string(other.id), std::string(other.name),
         std::string(other.countryCode), "vless"},
        {"no-such-mask", "", "no-such-mask", std::string(first.name), std::string(first.countryCode), "auto"},
        {"AUTO", "auto", "AUTO", std::string(first.name), std::string(first.countryCode), "auto"},
    };
    for (const auto& c : cases) {
        select(c.mask, c.protocol);
        const JsonMap j = reportJson();
        EXPECT_EQ(j["maskId"], c.maskId) << c.mask;
        EXPECT_EQ(j["maskName"], c.maskName) << c.mask;
        EXPECT_EQ(j["maskCountryCode"], c.countryCode) << c.mask;
        EXPECT_EQ(j["protocol"], c.reportedProtocol) << c.mask;
    }
}

TEST_F(StatusReport, ASettingsFileWithAnEmptyMaskReadsAsAuto) {
    // Nothing has made the directory yet, and an ofstream doesn't create one, so the write below
    // would fail without a word.
    std::filesystem::create_directories(appDir.path());
    std::ofstream(settings.path()) << R"({"selectedMaskId":"","selectedProtocol":""})";
    settings.load();
    const JsonMap j = reportJson();
    EXPECT_EQ(j["maskId"], "auto");
    EXPECT_EQ(j["maskName"], "Авто");
    EXPECT_EQ(j["protocol"], "auto");
}

TEST_F(StatusReport, NewStatusWithTheOldErrorTextEscaped) {
    state.setErr(ConnectionStatus::Error, ErrorKind::EngineRefused, "sing-box <exited> & gone");
    // Moves only the status: the error text and its kind stay from the line before.
    state.setState(ConnectionStatus::Connecting);
    // The first claim takes the count from 0 to 1, as checked at the end.
    sessions.claimReconnectAttempt(5);
    const std::string body = report();
    // Looked for in the raw text, because parsing turns the escapes back into the characters. The
    // parsed value below shows that nothing was lost.
    EXPECT_NE(body.find("\"err\":\"sing-box \\u003cexited\\u003e \\u0026 gone\""), std::string::npos) << body;
    const JsonMap j = *readJson(body);
    EXPECT_EQ(j["err"], "sing-box <exited> & gone");
    EXPECT_EQ(j["status"], "connecting");
    EXPECT_EQ(j["errorKind"], "engine-refused");  // a reconnect wait keeps the error's kind with its text
    EXPECT_EQ(j["reconnectAttempt"], 1);
}

// The error's kind goes beside its text while there is one, and the reply has no "errorKind"
// without an error.
TEST_F(StatusReport, TheErrorKindGoesBesideTheText) {
    settings.load();
    EXPECT_FALSE(reportJson().contains("errorKind"));
    state.setErr(ConnectionStatus::Error, ErrorKind::PortBusy, "порт 127.0.0.1:2080 занят другой программой");
    EXPECT_EQ(reportJson()["errorKind"], "port-busy");
    state.setErr(ConnectionStatus::Error, ErrorKind::Dropped, "Соединение потеряно.");
    EXPECT_EQ(reportJson()["errorKind"], "dropped");
    // Clears the text and the kind together, unlike setState(Connecting), which keeps both.
    state.beginConnect();
    EXPECT_FALSE(reportJson().contains("errorKind"));
    EXPECT_EQ(reportJson()["err"], "");
}

// The reply text is kept between polls: any change to what it shows must still reach the next one.
TEST_F(StatusReport, ConnectedAtNamesTheOpenSessionsStartOnlyWhileConnected) {
    settings.load();
    // Set before the session opens, so that its start is a known moment to compare with.
    clock.setLocal(LocalTime{std::chrono::sys_days{std::chrono::year{2026} / 12 / 1} + std::chrono::hours{9}, {}});
    state.setState(ConnectionStatus::Connected);
    EXPECT_FALSE(reportJson().contains("connectedAt"));  // no session opened yet
    sessions.onConnectedSession();
    const JsonMap j = reportJson();
    ASSERT_TRUE(j.contains("connectedAt"));
    // connectedAt counts milliseconds since the Unix epoch in UTC, not in local time.
    const auto expected =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.localNow().utc.time_since_epoch()).count();
    EXPECT_EQ(j["connectedAt"].get<std::int64_t>(), expected);
    // The session is still open here and only the status hides its start. The steps after it show
    // the reverse: connected, but with the session closed.
    state.setState(ConnectionStatus::Connecting);
    EXPECT_FALSE(reportJson().contains("connectedAt"));
    state.setState(ConnectionStatus::Connected);
    sessions.saveAndClearSession();
    EXPECT_FALSE(reportJson().contains("connectedAt"));
}

TEST_F(StatusReport, EveryChangeShowsInTheNextReply) {
    settings.load();
    std::string last = report();
    // Asking again with nothing changed has to give the same text.
    EXPECT_EQ(report(), last);
    // The steps build on each other, so their order matters. "second" is sent twice so that only
    // the error kind differs, the two selects change first the protocol and then the mask, and the
    // tunnel words come after Connected because they don't show before it.
    const std::function<void()> changes[] = {
        [&] { state.setState(ConnectionStatus::Connecting); },
        [&] { state.setErr(ConnectionStatus::Connecting, ErrorKind::None, "first"); },
        [&] { state.setErr(ConnectionStatus::Connecting, ErrorKind::None, "second"); },
        [&] { state.setErr(ConnectionStatus::Connecting, ErrorKind::EngineStopped, "second"); },
        [&] { sessions.claimReconnectAttempt(5); },
        [&] { state.setBlocked(true); },
        [&] { select("auto", "vless"); },
        [&] { select(std::string(tunnel::builtinMasks[1].id), "vless"); },
        [&] { state.setState(ConnectionStatus::Connected); },
        [&] { state.setTunnel("checking"); },
        [&] { state.setTunnel("down"); },
    };
    for (size_t i = 0; i < std::size(changes); ++i) {
        changes[i]();
        const std::string now = report();
        // Compared with the reply just before and not with the first one, so the index names the
        // change that failed to show.
        EXPECT_NE(now, last) << "change " << i;
        last = now;
    }
}

}  // namespace
}  // namespace velmo
