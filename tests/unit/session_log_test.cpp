#include "telemetry/session_log.h"

#include <fstream>
#include <future>

#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "api/http_types.h"
#include "common/files.h"
#include "api/telemetry_routes.h"
#include "telemetry/traffic_meter.h"
#include "tests/doubles/temp_dir.h"

namespace velmo {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Subtracting the offset turns a wall-clock reading into the UTC instant: 10h at 180min is stored
// as 07:00 UTC and still reads 10:00+03:00.
LocalTime localAt(sys_days day, nanoseconds wall, minutes offset) { return LocalTime{day + wall - offset, offset}; }

class SessionLogTest : public ::testing::Test {
protected:
    JsonMap stored() { return *readJson(*readFile(log.path())); }
    void writeSessions(const std::string& text) {
        std::filesystem::create_directories(appDir.path());
        std::ofstream(log.path(), std::ios::trunc) << text;
    }
    std::string stats() {
        api::Request req;
        api::Response res;
        api::handleStats(req, res, log);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.header("Content-Type"), "application/json");
        return res.body;
    }

    testing::TempDir dir;
    // The "app" subdirectory is not created here; the first-run test relies on it being absent.
    // The members below are built in declaration order, and the log needs the directory, clock and
    // meter before it.
    AppDir appDir{dir / "app"};
    ManualClock clock{localAt(2025y / March / 7, 10h, 180min)};
    std::unique_ptr<HttpClient> http = makeHttpClient(Transport::Direct);
    TrafficMeter traffic{*http, clock};
    SessionLog log{appDir, clock, traffic};
};

TEST_F(SessionLogTest, OnlySessionsOfFiveSecondsOrMoreAreRecorded) {
    struct Case {
        milliseconds length;
        std::optional<std::int64_t> duration;
    };
    // The limit is applied to the exact length, and the stored duration drops the fraction: 4900ms
    // leaves no record, 5999ms is stored as 5 and 65500ms as 65.
    for (const Case& c : {Case{4900ms, std::nullopt}, Case{5000ms, 5}, Case{5999ms, 5}, Case{65500ms, 65}}) {
        // Each case needs an empty list, or the size check would count records of earlier cases.
        std::filesystem::remove(log.path());
        log.onConnectedSession();
        clock.advance(c.length);
        log.saveAndClearSession();
        auto list = log.loadSessions();
        if (!c.duration) {
            EXPECT_FALSE(list) << c.length.count();
            continue;
        }
        ASSERT_TRUE(list) << c.length.count();
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ(list->front().duration, *c.duration);
    }
}

TEST_F(SessionLogTest, ARecordHoldsTheStartAndTheMetersTotals) {
    clock.advance(123456789ns);  // a fraction in the start stamp
    log.onConnectedSession();
    const LocalTime start = clock.localNow();
    // The two lines add up rather than replace each other: 1000 + 24 = 1024 up and 4000 + 96 =
    // 4096 down.
    traffic.applyTrafficLine("{\"up\":1000,\"down\":4000}");
    traffic.applyTrafficLine("{\"up\":24,\"down\":96}");
    clock.advance(61s);
    log.saveAndClearSession();
    EXPECT_FALSE(log.hasOpenSession());
    // Going through JsonMap puts the keys in alphabetical order, so this compares the values
    // whatever order the file uses.
    EXPECT_EQ(toJson(stored()),
              "[{\"downBytes\":4096,\"duration\":61,\"startedAt\":\"2025-03-07T10:00:00.123456789+03:00\","
              "\"upBytes\":1024}]");
    // The file keeps the declared field order.
    EXPECT_EQ(*readFile(log.path()),
              "[{\"startedAt\":\"2025-03-07T10:00:00.123456789+03:00\",\"duration\":61,\"upBytes\":1024,"
              "\"downBytes\":4096}]");
    EXPECT_EQ(log.loadSessions()->front(), (SessionRecord{start, 61, 1024, 4096}));
}

TEST_F(SessionLogTest, ADisconnectAndTheEngineExitGiveExactlyOneRecord) {
    log.onConnectedSession();
    clock.advance(10s);
    log.markUserDisconnect();
    // Both threads race to close the same session. Whichever comes first must take it, leaving
    // nothing for the other or for the third call after the joins.
    std::jthread disconnect([&] { log.saveAndClearSession(); });
    std::jthread engineExit([&] { log.saveAndClearSession(); });
    disconnect.join();
    engineExit.join();
    log.saveAndClearSession();
    ASSERT_TRUE(log.loadSessions());
    EXPECT_EQ(log.loadSessions()->size(), 1u);
}

TEST_F(SessionLogTest, TheListKeepsTheNewestHundred) {
    JsonRecord old = JsonRecord::array();
    for (int i = 0; i < 100; ++i) {
        old.push_back(sessionToJson(SessionRecord{localAt(2025y / March / 1, seconds{i}, 0min), 100 + i, i, i}));
    }
    writeSessions(toJson(old));
    log.appendSession(clock.localNow(), 7, 1, 2);
    auto list = log.loadSessions();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 100u);
    EXPECT_EQ(list->front().duration, 7);
    EXPECT_EQ((*list)[1].duration, 100);
    EXPECT_EQ(list->back().duration, 198);  // the oldest stored one fell off
}

TEST_F(SessionLogTest, MonthTotalsUseTheMonthAsWrittenInEachRecord) {
    // Ten past midnight at +03:00 is still 31 January in UTC, so a month taken from UTC would be
    // wrong here.
    clock.setLocal(localAt(2025y / February / 1, 0h + 10min, 180min));
    writeSessions(R"([
        {"startedAt":"2025-02-01T00:05:00+03:00","duration":60,"upBytes":1,"downBytes":10},
        {"startedAt":"2025-01-31T23:30:00+03:00","duration":60,"upBytes":100,"downBytes":1000},
        {"startedAt":"2025-02-01T01:00:00+05:00","duration":60,"upBytes":2,"downBytes":20},
        {"startedAt":"2024-02-10T12:00:00Z","duration":60,"upBytes":400,"downBytes":4000}])");
    // The first and third records count, 1 + 2 and 10 + 20. The third is 23:00 on 31 January by
    // the clock's offset, but is written as February; the fourth has the right month in the wrong
    // year.
    const MonthTotals totals = log.monthTotals();
    EXPECT_EQ(totals.upBytes, 3);
    EXPECT_EQ(totals.downBytes, 30);
    const std::string body = stats();
    EXPECT_EQ(body.substr(0, body.find(",\"sessions\"")),
              "{\"month\":\"Февраль 2025\",\"monthDownBytes\":30,\"monthUpBytes\":3");
    // Month filtering touches the totals only; the January record is still listed.
    EXPECT_NE(body.find("\"startedAt\":\"2025-01-31T23:30:00+03:00\""), std::string::npos);
}

TEST_F(SessionLogTest, FirstRunStatsAnswerNullAndZeros) {
    EXPECT_EQ(stats(), "{\"month\":\"Март 2025\",\"monthDownBytes\":0,\"monthUpBytes\":0,\"sessions\":null}\n");
    EXPECT_FALSE(std::filesystem::exists(appDir.path()));  // reading creates nothing
}

TEST_F(SessionLogTest, AnUnreadableFileIsKeptAsideAndTheNextSessionStartsAFreshList) {
    for (const std::string bad : {"", "{}", "[{\"startedAt\":\"2025-03-01T00:00:00Z\"", "null", "nonsense", "5"}) {
        // Clears the copy set aside in the previous round, so the last check sees this round's
        // text.
        std::filesystem::remove(log.badPath());
        writeSessions(bad);
        EXPECT_FALSE(log.loadSessions()) << bad;
        EXPECT_EQ(log.monthTotals().upBytes, 0) << bad;
        EXPECT_NE(stats().find("\"sessions\":null"), std::string::npos) << bad;

        // By the time the append returns, the damaged text must sit unchanged at badPath and the
        // new list must hold just this record.
        log.appendSession(clock.localNow(), 9, 3, 4);
        auto list = log.loadSessions();
        ASSERT_TRUE(list) << bad;
        EXPECT_EQ(list->size(), 1u) << bad;
        EXPECT_EQ(*readFile(log.badPath()), bad);
    }
}

TEST_F(SessionLogTest, ElementsThatAreNotRecordsAreLeftOut) {
    // One bad element does not spoil the list. The last one survives although its keys differ in
    // letter case and it carries an unknown field.
    writeSessions(R"([null, 5, {"startedAt":"yesterday","duration":9},
        {"startedAt":"2025-03-01T00:00:00Z","duration":"long"},
        {"StartedAt":"2025-03-02T00:00:00Z","DURATION":9,"upBytes":1,"downBytes":2,"extra":true}])");
    auto list = log.loadSessions();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().duration, 9);
    EXPECT_EQ(list->front().downBytes, 2);
}

TEST_F(SessionLogTest, SessionFlagsAndReconnectCount) {
    EXPECT_FALSE(log.isUserDisconnected());
    EXPECT_EQ(log.reconnectAttempt(), 0);
    // Attempts are numbered from 0, so a limit of 5 grants 0 to 4 and refuses the sixth claim.
    for (std::int64_t i = 0; i < 5; ++i) {
        auto t = log.claimReconnectAttempt(5);
        EXPECT_EQ(t.outcome, ReconnectTicket::Outcome::Granted);
        EXPECT_EQ(t.attempt, i);
    }
    EXPECT_EQ(log.reconnectAttempt(), 5);
    EXPECT_EQ(log.claimReconnectAttempt(5).outcome, ReconnectTicket::Outcome::Exhausted);
    log.onConnectedSession();
    EXPECT_EQ(log.reconnectAttempt(), 0);
    // Makes the count nonzero again, so that the reset by markUserDisconnect can be seen.
    log.claimReconnectAttempt(5);
    log.markUserDisconnect();
    EXPECT_TRUE(log.isUserDisconnected());
    EXPECT_EQ(log.reconnectAttempt(), 0);
    // The count is 0 and the limit leaves room, yet the user's disconnect still refuses the claim
    // until a new connect starts.
    EXPECT_EQ(log.claimReconnectAttempt(5).outcome, ReconnectTicket::Outcome::UserDisconnected);
    log.markConnectStart();
    EXPECT_FALSE(log.isUserDisconnected());
}

TEST(MonthName, TwelveRussianNames) {
    EXPECT_EQ(monthName(1), "Январь");
    EXPECT_EQ(monthName(5), "Май");
    EXPECT_EQ(monthName(12), "Декабрь");
    // Numbers outside 1 to 12 give an empty name.
    EXPECT_EQ(monthName(0), "");
    EXPECT_EQ(monthName(13), "");
}

// sessions.json that is not a regular file, or far larger than any list this client writes,
// counts as damaged and never stalls "/api/stats"; a list longer than 100 records is read as
// its newest 100.
TEST_F(SessionLogTest, OddFilesCountAsDamagedAndTheListStopsAtAHundred) {
    std::filesystem::create_directories(appDir.path());
    ASSERT_EQ(::mkfifo(log.path().c_str(), 0600), 0);
    // Opening a FIFO for reading can block until a writer appears, so the request runs on its own
    // thread and the wait is bounded.
    auto fifoStats = std::async(std::launch::async, [&] { return stats(); });
    ASSERT_EQ(fifoStats.wait_for(10s), std::future_status::ready);
    EXPECT_NE(fifoStats.get().find(R"("sessions":null)"), std::string::npos);

    // Without this, opening the path for writing would block on the FIFO.
    std::filesystem::remove(log.path());
    std::string record = R"({"startedAt":"2025-03-01T10:00:00+03:00","duration":60,"upBytes":1,"downBytes":2})";
    std::string huge = "[";
    // About 1.6 MB of well-formed records: only the size can be the reason for refusing it.
    for (int i = 0; i < 20000; ++i) huge += (i ? "," : "") + record;
    writeSessions(huge + "]");
    EXPECT_FALSE(log.loadSessions());
    EXPECT_EQ(log.monthTotals().upBytes, 0);

    std::string many = "[";
    for (int i = 0; i < 150; ++i) many += (i ? "," : "") + record;
    writeSessions(many + "]");
    auto list = log.loadSessions();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 100u);
    // Each record carries 1 byte up, so 100 rather than 150 shows that the totals use the
    // shortened list too.
    EXPECT_EQ(log.monthTotals().upBytes, 100);
}

}  // namespace
}  // namespace velmo
