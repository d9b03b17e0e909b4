// The diagnostics suite against loopback stand-ins, with an injected clock that the stand-ins
// move forward while they answer.

#include "telemetry/diagnostics.h"

#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/telemetry_routes.h"
#include "tests/doubles/loopback_targets.h"
#include "tests/doubles/eventually.h"

namespace velmo {
namespace {

using api::handleDiagnostics;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LoopbackServer;

// Opens once and stays open; releases its waiters on destruction so no stand-in stays stuck.
struct Gate {
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
    std::atomic<bool> opened{false};
    void open() {
        // A second set_value on a promise throws, so the exchange lets just the first open() reach
        // it. Tests can open a gate by hand and leave the destructor or OpenOnExit to open it
        // again.
        if (!opened.exchange(true)) promise.set_value();
    }
    // Waits on a copy, so the shared state outlives the gate for a waiter that is just waking.
    void wait() const {
        std::shared_future<void> f = future;
        f.wait();
    }
    ~Gate() { open(); }
};

// Opens a gate when it goes out of scope, before whatever waits on it is joined.
struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.open(); }
};

class DiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The site: HEAD / takes `siteDelay` on the injected clock.
        site.server().Get("/", [this](const httplib::Request&, httplib::Response& res) {
            // Advancing before the reply is sent puts the whole delay inside the interval the
            // client measures.
            clock.advance(std::chrono::milliseconds(siteDelay.load()));
            res.set_content("site", "text/plain");
        });
        site.start();
        // Public targets: the connectivity check, speed-test files "/bytes/<n>/<ms>" serving n
        // bytes in ms, and the geolocation service.
        targets.server().Get("/check", [this](const httplib::Request&, httplib::Response& res) {
            // Null means answer at once; a test that wants the run held in its first row stores a
            // gate here.
            if (const Gate* gate = holdCheck.load()) gate->wait();
            res.status = 204;
        });
        targets.server().Get(R"(/bytes/(\d+)/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            // The path carries both numbers: "/bytes/1000000/1000" serves 1,000,000 bytes and
            // moves the clock by one second, which is 8.0 Mbit/s.
            clock.advance(std::chrono::milliseconds(std::stoll(req.matches[2])));
            res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
        });
        targets.server().Get("/json/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"countryCode":"DE","isp":"Direct"})", "application/json");
        });
        targets.start();
    }

    DiagnosticsTargets defaultTargets() {
        DiagnosticsTargets t;
        t.connectivityUrl = targets.url("/check");
        t.dnsCheckHost = "dns.example";
        t.ipInfoUrl = targets.url("/json/?fields=countryCode,isp");
        t.siteUrl = site.url("");
        // The first address refuses connections, so a default run also shows that the speed test
        // moves on to the next one.
        t.speedTestUrls = {refusedUrl, targets.url("/bytes/1048576/800")};
        t.tunnelProxy = "";
        return t;
    }

    std::unique_ptr<Diagnostics> make(DiagnosticsTargets t, DiagnosticsLimits limits = {}, ServerPing serverPing = {}) {
        Diagnostics::Resolver resolve = [this](const std::string& host) -> Status {
            resolvedHosts.fetch_add(1);
            if (holdLookup) holdLookup->wait();
            clock.advance(std::chrono::milliseconds(lookupDelay.load()));
            if (host.ends_with(".invalid")) return Error{"no such host"};
            return {};
        };
        return std::make_unique<Diagnostics>(std::move(t), *http, state, resolve, clock, limits, std::move(serverPing));
    }

    // Uses EXPECT because ASSERT needs a function returning void. The 30 seconds are real time and
    // only bound a run that hangs.
    static Diagnostics::Results runOnce(Diagnostics& d) {
        EXPECT_TRUE(d.startDiagnostics());
        EXPECT_TRUE(d.waitIdle(30s));
        return d.getDiagResults();
    }

    // Calls the handler directly, without a listener. A POST must answer 202 with no body whether
    // or not it started a run; a GET must answer 200 with JSON.
    static std::string reply(Diagnostics& d, const std::string& method = "GET") {
        api::Request req;
        req.method = method;
        api::Response res;
        handleDiagnostics(req, res, d);
        if (method == "POST") {
            EXPECT_EQ(res.status, 202);
            EXPECT_TRUE(res.body.empty());
        } else {
            EXPECT_EQ(res.status, 200);
            EXPECT_EQ(res.header("Content-Type"), "application/json");
        }
        return res.body;
    }

    ManualClock clock;  // first: the stand-ins move it until they stop
    LoopbackServer site;
    LoopbackServer targets;
    // Atomic because the test thread sets the delays while server or lookup threads read them.
    std::atomic<std::int64_t> siteDelay{200};
    std::atomic<std::int64_t> lookupDelay{0};
    std::atomic<int> resolvedHosts{0};
    std::atomic<const Gate*> holdCheck{nullptr};  // read by the stand-in's own threads
    // A plain pointer, so it has to be set before the run that reads it starts.
    std::unique_ptr<Gate> holdLookup;
    ConnectionState state;
    std::unique_ptr<HttpClient> http = makeHttpClient(Transport::Direct);
    // Nothing listens on this port, so a request fails with a refused connection instead of
    // waiting for a timeout.
    const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort()) + "/files/1Mb.dat";
};

TEST_F(DiagnosticsTest, NoRowsBeforeTheFirstRun) {
    auto d = make(defaultTargets());
    EXPECT_EQ(reply(*d), "{\"checks\":[],\"running\":false}\n");
}

TEST_F(DiagnosticsTest, RunWhileDisconnectedAsksNoGeolocation) {
    auto d = make(defaultTargets());
    EXPECT_EQ(reply(*d, "POST"), "");
    ASSERT_TRUE(d->waitIdle(30s));
    EXPECT_EQ(reply(*d),
              "{\"checks\":["
              "{\"title\":\"Интернет\",\"sub\":\"Доступность сети\",\"status\":\"ok\",\"detail\":\"0 мс\"},"
              "{\"title\":\"DNS\",\"sub\":\"Разрешение имён\",\"status\":\"ok\",\"detail\":\"0 мс\"},"
              "{\"title\":\"VPN-туннель\",\"sub\":\"Трафик вне России\",\"status\":\"warn\",\"detail\":\"VPN не подключён\"},"
              "{\"title\":\"Сервер\",\"sub\":\"Пинг 127.0.0.1\",\"status\":\"ok\",\"detail\":\"200 мс — отлично\"},"
              "{\"title\":\"Скорость\",\"sub\":\"Загрузка 1 МБ\",\"status\":\"ok\",\"detail\":\"10.5 Мбит/с\"},"
              "{\"title\":\"DNS-утечка\",\"sub\":\"Куда уходят запросы имён\",\"status\":\"warn\",\"detail\":\"VPN не подключён\"}"
              "],\"running\":false}\n");
    EXPECT_EQ(targets.hits("/json/"), 0);
    EXPECT_EQ(targets.hits("/bytes/1048576/800"), 1);  // after the refused first address
    EXPECT_EQ(resolvedHosts.load(), 1);
}

TEST_F(DiagnosticsTest, LookupAndSiteTimesAreGradedAtTheirThresholds) {
    struct Case {
        std::int64_t lookupMs, siteMs;
        const char *lookupStatus, *lookupDetail, *siteStatus, *siteDetail;
    };
    auto d = make(defaultTargets());
    // The limits are inclusive. A lookup is ok up to 2000 ms and a warning from 2001. The site is
    // excellent up to 200 ms, normal up to 600, a warning up to 1200 and a failure from 1201.
    for (const Case& c : {Case{2000, 200, "ok", "2000 мс", "ok", "200 мс — отлично"},
                          Case{2001, 201, "warn", "2001 мс — медленно", "ok", "201 мс — нормально"},
                          Case{0, 600, "ok", "0 мс", "ok", "600 мс — нормально"},
                          Case{0, 601, "ok", "0 мс", "warn", "601 мс — медленно"},
                          Case{0, 1200, "ok", "0 мс", "warn", "1200 мс — медленно"},
                          Case{0, 1201, "ok", "0 мс", "fail", "1201 мс — очень медленно"}}) {
        lookupDelay = c.lookupMs;
        siteDelay = c.siteMs;
        // The same object runs once per case, so rows left over from the case before would show up
        // as wrong texts.
        auto rows = runOnce(*d).checks;
        ASSERT_EQ(rows.size(), 6u);
        EXPECT_EQ(rows[1].status, c.lookupStatus) << c.lookupMs;
        EXPECT_EQ(rows[1].detail, c.lookupDetail) << c.lookupMs;
        EXPECT_EQ(rows[3].status, c.siteStatus) << c.siteMs;
        EXPECT_EQ(rows[3].detail, c.siteDetail) << c.siteMs;
    }
}

TEST_F(DiagnosticsTest, FailuresBecomeRowOutcomes) {
    auto t = defaultTargets();
    t.connectivityUrl = refusedUrl;
    t.dnsCheckHost = "nothing.invalid";
    // Cuts the path off, leaving just scheme, host and port, the same form as site.url("").
    t.siteUrl = refusedUrl.substr(0, refusedUrl.find("/files"));
    t.speedTestUrls = {refusedUrl};
    auto d = make(t);
    auto rows = runOnce(*d).checks;
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0].status, "fail");
    // The prefix HEAD and quote take 6 bytes and the address at most 36, so the whole address lies
    // before the cut at 60.
    EXPECT_THAT(rows[0].detail, ::testing::StartsWith("Нет доступа: HEAD \"" + refusedUrl));
    // The error text is cut to 60 bytes and marked.
    EXPECT_EQ(rows[0].detail.size(), std::string("Нет доступа: ").size() + 60 + std::string("…").size());
    EXPECT_THAT(rows[0].detail, ::testing::EndsWith("…"));
    EXPECT_EQ(rows[1].status, "fail");
    EXPECT_EQ(rows[1].detail, "DNS не работает");
    EXPECT_EQ(rows[3].status, "fail");
    EXPECT_EQ(rows[3].detail, "Сервер недоступен");
    EXPECT_EQ(rows[4].status, "warn");
    EXPECT_EQ(rows[4].detail, "Не удалось измерить");
}

TEST_F(DiagnosticsTest, ACutErrorTextStaysValidText) {
    // Two-byte letters in the address put a letter across the 60-byte cut in one of the two
    // runs; either way the row is whole letters and the reply can be written.
    for (const std::string pad : {"", "a"}) {
        auto t = defaultTargets();
        t.connectivityUrl = refusedUrl.substr(0, refusedUrl.find("/files")) + "/" + pad +
                            "\xD1\x8F\xD1\x8F\xD1\x8F\xD1\x8F\xD1\x8F\xD1\x8F\xD1\x8F\xD1\x8F\xD1\x8F\xD1\x8F"
                            "\xD1\x8F\xD1\x8F\xD1\x8F\xD1\x8F\xD1\x8F\xD1\x8F\xD1\x8F\xD1\x8F\xD1\x8F\xD1\x8F";
        auto d = make(t);
        auto rows = runOnce(*d).checks;
        ASSERT_EQ(rows.size(), 6u);
        EXPECT_EQ(rows[0].status, "fail");
        // Writing the reply is part of the check, because half a letter is not valid UTF-8 and
        // JSON text has to be.
        EXPECT_THAT(reply(*d), HasSubstr("\"Нет доступа: "));
    }
}

TEST_F(DiagnosticsTest, SpeedCountsOnlyRepliesAboveOneHundredThousandBytes) {
    struct Case {
        std::vector<std::string> paths;
        const char *status, *detail;
        std::vector<int> hits;
    };
    // Exactly 100,000 bytes is not enough, so the first case measures 100,001 bytes in 1 s, or 0.8
    // Mbit/s. A large reply in 0 ms gives no rate and is passed over too, leaving 1,000,000 bytes
    // in 1 s, or 8.0. In the last case the first address succeeds, so the second is never asked.
    for (const Case& c : {Case{{"/bytes/100000/100", "/bytes/100001/1000"}, "warn", "0.8 Мбит/с — медленно", {1, 1}},
                          Case{{"/bytes/100000/1", "/bytes/5000/1"}, "warn", "Не удалось измерить", {1, 1}},
                          Case{{"/bytes/2000000/0", "/bytes/1000000/1000"}, "ok", "8.0 Мбит/с", {1, 1}},
                          Case{{"/bytes/1048576/800", "/bytes/1000000/1"}, "ok", "10.5 Мбит/с", {1, 0}}}) {
        auto t = defaultTargets();
        t.speedTestUrls.clear();
        for (const auto& p : c.paths) t.speedTestUrls.push_back(targets.url(p));
        // Hit counts add up over the life of the server, so each case compares against the counts
        // from before its own run.
        std::vector<int> before;
        for (const auto& p : c.paths) before.push_back(targets.hits(p));
        auto d = make(t);
        auto rows = runOnce(*d).checks;
        ASSERT_EQ(rows.size(), 6u);
        EXPECT_EQ(rows[4].status, c.status) << c.paths[0];
        EXPECT_EQ(rows[4].detail, c.detail) << c.paths[0];
        for (size_t i = 0; i < c.paths.size(); ++i) EXPECT_EQ(targets.hits(c.paths[i]) - before[i], c.hits[i]) << c.paths[i];
    }
    auto t = defaultTargets();
    t.speedTestUrls = {refusedUrl};
    auto d = make(t);
    // Called directly because the row shows its own wording in place of this error text.
    auto speed = d->measureSpeed({*http, 1s, {}});
    ASSERT_FALSE(speed);
    EXPECT_EQ(speed.error(), "no endpoint succeeded");
}

TEST_F(DiagnosticsTest, WhileConnectedTheCountryChecksGoThroughTheTunnel) {
    // Stands in for the engine's mixed inbound: answers the geolocation request it is asked to
    // forward as the exit of the tunnel would see it.
    std::string exitReply;
    std::mutex exitMutex;
    LoopbackServer tunnel;
    tunnel.server().Get(R"(.*)", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(exitMutex);
        res.set_content(exitReply, "application/json");
    });
    tunnel.start();
    struct Case {
        std::string body;
        const char *tunnelStatus, *tunnelDetail, *leakStatus, *leakDetail;
    };
    for (const Case& c : {Case{R"({"countryCode":"NL","isp":"Exit B.V."})", "ok", "NL · Exit B.V.", "ok", "Утечка не обнаружена"},
                          Case{R"({"countryCode":"RU","isp":"Rostelecom"})", "warn", "Трафик идёт через Россию!", "warn",
                               "Возможна DNS-утечка через Россию"},
                          Case{R"({"countryCode":"ru"})", "ok", "ru · ", "ok", "Утечка не обнаружена"},
                          Case{"<html>", "warn", "Не удалось проверить", "warn", "Не удалось проверить"},
                          Case{R"({"countryCode":7})", "warn", "Не удалось проверить", "warn", "Не удалось проверить"}}) {
        {
            std::lock_guard lock(exitMutex);
            exitReply = c.body;
        }
        auto t = defaultTargets();
        // A name that only the tunnel can reach: asked directly it would not resolve.
        t.ipInfoUrl = "http://geo.invalid/json/?fields=countryCode,isp";
        t.tunnelProxy = tunnel.url("");
        state.setState(ConnectionStatus::Connected);
        auto d = make(t);
        const int before = tunnel.totalHits();
        auto rows = runOnce(*d).checks;
        ASSERT_EQ(rows.size(), 6u);
        EXPECT_EQ(rows[2].status, c.tunnelStatus) << c.body;
        EXPECT_EQ(rows[2].detail, c.tunnelDetail) << c.body;
        EXPECT_EQ(rows[5].status, c.leakStatus) << c.body;
        EXPECT_EQ(rows[5].detail, c.leakDetail) << c.body;
        EXPECT_EQ(tunnel.totalHits() - before, 2) << c.body;
    }
    EXPECT_EQ(targets.hits("/json/"), 0);
}

// The connection's own check knows when no server carries traffic: the tunnel row says so.
TEST_F(DiagnosticsTest, ATunnelFoundDownFailsTheTunnelRow) {
    state.setState(ConnectionStatus::Connected);
    state.setTunnel("down");
    auto d = make(defaultTargets());
    auto rows = runOnce(*d).checks;
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[2].status, "fail");
    EXPECT_EQ(rows[2].detail, "Серверы VPN не отвечают");
}

TEST_F(DiagnosticsTest, ALookupPastItsLimitFailsTheRowAndTheRunGoesOn) {
    holdLookup = std::make_unique<Gate>();
    DiagnosticsLimits limits;
    limits.lookup = 50ms;
    auto d = make(defaultTargets(), limits);
    OpenOnExit release{*holdLookup};
    ASSERT_TRUE(d->startDiagnostics());
    // The run gets past row 1 while the lookup is still held.
    EXPECT_TRUE(testing::eventually([&] { return d->getDiagResults().checks[3].status != "pending"; }));
    auto rows = d->getDiagResults().checks;
    EXPECT_EQ(rows[1].status, "fail");
    EXPECT_EQ(rows[1].detail, "DNS не работает");
    // The run ends with its last row, whatever the overrunning lookup still does.
    ASSERT_TRUE(d->waitIdle(30s));
    EXPECT_FALSE(d->getDiagResults().running);
    EXPECT_EQ(d->getDiagResults().checks[4].detail, "10.5 Мбит/с");
    holdLookup->open();
}

TEST_F(DiagnosticsTest, PostsWhileRunningStartNothing) {
    Gate gate;
    holdCheck = &gate;
    auto d = make(defaultTargets());
    OpenOnExit release{gate};
    std::vector<std::jthread> posters;
    for (int i = 0; i < 4; ++i) posters.emplace_back([&] { EXPECT_EQ(reply(*d, "POST"), ""); });
    posters.clear();
    EXPECT_TRUE(testing::eventually([&] { return targets.hits("/check") != 0; }));
    auto during = d->getDiagResults();
    EXPECT_TRUE(during.running);
    ASSERT_EQ(during.checks.size(), 6u);
    EXPECT_EQ(during.checks[0].status, "running");
    EXPECT_EQ(during.checks[0].detail, "");
    EXPECT_EQ(during.checks[5].status, "pending");
    EXPECT_FALSE(d->startDiagnostics());
    gate.open();
    ASSERT_TRUE(d->waitIdle(30s));
    EXPECT_EQ(targets.hits("/check"), 1);
    EXPECT_EQ(resolvedHosts.load(), 1);
    // Once idle, the next POST starts over.
    EXPECT_TRUE(d->startDiagnostics());
    ASSERT_TRUE(d->waitIdle(30s));
    EXPECT_EQ(targets.hits("/check"), 2);
}

TEST_F(DiagnosticsTest, RowUpdatesOutsideTheRowsAreIgnored) {
    auto d = make(defaultTargets());
    // Before the first run there are no rows, so even index 0 is out of range and must not create
    // one.
    d->diagSet(0, "ok", "x");
    d->diagSetRunning(3);
    EXPECT_TRUE(d->getDiagResults().checks.empty());
    runOnce(*d);
    // With six rows the valid indexes are 0 to 5, so 6 is the first one past the end.
    d->diagSet(6, "ok", "x");
    d->diagSetRunning(99);
    EXPECT_EQ(d->getDiagResults().checks.size(), 6u);
}

// The server row measures the VPN server the user chose, read afresh for every run, and never
// asks the site; a server that does not answer fails the row.
TEST_F(DiagnosticsTest, TheServerRowPingsTheChosenVpnServer) {
    std::mutex choiceMutex;
    std::string chosen;
    std::vector<std::string> pinged;
    std::int64_t answer = 0;
    ServerPing serverPing{
        .chosenHost = [&] { std::lock_guard lock(choiceMutex); return chosen; },
        .ping = [&](const std::string& host) { std::lock_guard lock(choiceMutex); pinged.push_back(host); return answer; },
    };
    auto d = make(defaultTargets(), {}, serverPing);
    struct Case {
        std::string host;
        std::int64_t ms;
        const char *sub, *status, *detail;
    };
    for (const Case& c : {Case{"203.0.113.20", 45, "Пинг 203.0.113.20", "ok", "45 мс — отлично"},
                          Case{"nl.example", 700, "Пинг nl.example", "warn", "700 мс — медленно"},
                          Case{"203.0.113.30", -1, "Пинг 203.0.113.30", "fail", "Сервер недоступен"}}) {
        {
            std::lock_guard lock(choiceMutex);
            chosen = c.host;
            answer = c.ms;
        }
        const int siteBefore = site.totalHits();
        ASSERT_TRUE(d->startDiagnostics());
        EXPECT_EQ(d->getDiagResults().checks[3].sub, c.sub);   // named from the start of the run
        ASSERT_TRUE(d->waitIdle(30s));
        auto rows = d->getDiagResults().checks;
        ASSERT_EQ(rows.size(), 6u);
        EXPECT_EQ(rows[3].sub, c.sub) << c.host;
        EXPECT_EQ(rows[3].status, c.status) << c.host;
        EXPECT_EQ(rows[3].detail, c.detail) << c.host;
        EXPECT_EQ(site.totalHits(), siteBefore) << c.host;
    }
    std::lock_guard lock(choiceMutex);
    EXPECT_EQ(pinged, (std::vector<std::string>{"203.0.113.20", "nl.example", "203.0.113.30"}));
}

TEST(DiagnosticsTemplate, SixPendingRowsNamingTheSite) {
    // The site name goes into the text of row 3 only; status and detail start out the same in
    // every row.
    auto rows = diagRowTemplate("velmovpn.com");
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[3].sub, "Пинг velmovpn.com");
    for (const auto& r : rows) {
        EXPECT_EQ(r.status, "pending");
        EXPECT_EQ(r.detail, "");
    }
}

}  // namespace
}  // namespace velmo
