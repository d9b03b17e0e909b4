#include "telemetry/session_log.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "common/files.h"
#include "common/saturating.h"
#include "telemetry/traffic_meter.h"

namespace velmo {

namespace {

constexpr std::array<std::string_view, 12> kMonthNames = {
    "Январь", "Февраль", "Март", "Апрель", "Май", "Июнь", "Июль", "Август", "Сентябрь", "Октябрь", "Ноябрь", "Декабрь"};

// One element of sessions.json; nullopt when it is not a record with a readable start.
std::optional<SessionRecord> recordFromJson(const JsonMap& value) {
    if (!value.is_object()) return std::nullopt;
    JsonFields fields(value);
    std::string started;
    SessionRecord r;
    fields.read("startedAt", started)
        .read("duration", r.duration)
        .read("upBytes", r.upBytes)
        .read("downBytes", r.downBytes);
    if (!fields.status()) return std::nullopt;
    auto t = parseRfc3339(started);
    if (!t) return std::nullopt;
    r.startedAt = *t;
    return r;
}

// A full list of the longest records ("startedAt" with nine fraction digits and an offset,
// durations and byte counts at their largest) takes about 16 KB; anything far beyond that is not
// a file this client wrote.
constexpr size_t kSessionsFileCap = 64 * 1024;

// sessions.json decoded, at most the newest 100 records; nullopt when its text is not a JSON array.
std::optional<std::vector<SessionRecord>> decodeSessions(std::string_view text) {
    auto parsed = readJson(text);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    std::vector<SessionRecord> list;
    list.reserve(std::min(parsed->size(), static_cast<size_t>(SessionLog::kMaxRecords)));
    for (const auto& element : *parsed) {
        // The list is stored newest first, so stopping at the cap leaves out the oldest entries.
        // Skipped elements do not count towards it.
        if (list.size() == static_cast<size_t>(SessionLog::kMaxRecords)) break;
        if (auto r = recordFromJson(element)) list.push_back(std::move(*r));
    }
    return list;
}

}  // namespace

JsonRecord sessionToJson(const SessionRecord& r) {
    JsonRecord j;
    j["startedAt"] = formatRfc3339(r.startedAt);
    j["duration"] = r.duration;
    j["upBytes"] = r.upBytes;
    j["downBytes"] = r.downBytes;
    return j;
}

std::string_view monthName(int month) {
    if (month < 1 || month > 12) return {};
    return kMonthNames[static_cast<size_t>(month - 1)];
}

SessionLog::SessionLog(AppDir& appDir, Clock& clock, const TrafficMeter& traffic)
    : appDir_(appDir), clock_(clock), traffic_(traffic) {}

void SessionLog::markConnectStart() {
    std::lock_guard lock(mutex_);
    userDisconnected_ = false;
}

void SessionLog::onConnectedSession() {
    const LocalTime wall = clock_.localNow();
    const auto mono = clock_.monotonicNow();
    std::lock_guard lock(mutex_);
    reconnectAttempt_.store(0);
    startedAt_ = wall;
    startedMono_ = mono;
    connectedAtMs_.store(std::chrono::duration_cast<std::chrono::milliseconds>(wall.utc.time_since_epoch()).count());
}

void SessionLog::markUserDisconnect() {
    std::lock_guard lock(mutex_);
    // The flag stays set until the next markConnectStart, and claimReconnectAttempt refuses every
    // request while it is set. The open session is left alone here; saveAndClearSession ends it.
    userDisconnected_ = true;
    reconnectAttempt_.store(0);
}

bool SessionLog::isUserDisconnected() const {
    std::lock_guard lock(mutex_);
    return userDisconnected_;
}

bool SessionLog::hasOpenSession() const {
    std::lock_guard lock(mutex_);
    return startedAt_.has_value();
}

void SessionLog::saveAndClearSession() {
    std::optional<LocalTime> start;
    Clock::MonotonicTime startMono;
    {
        std::lock_guard lock(mutex_);
        start.swap(startedAt_);  // take and clear: a session is saved at most once
        startMono = startedMono_;
        connectedAtMs_.store(0);
    }
    if (!start) return;
    const auto elapsed = clock_.monotonicNow() - startMono;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    const TrafficSnapshot totals = traffic_.getTrafficSnapshot();
    appendSession(*start, seconds, totals.totalUp, totals.totalDown);
}

std::int64_t SessionLog::reconnectAttempt() const { return reconnectAttempt_.load(); }

// Checking and counting under one lock stops two callers from getting the same index, or a
// disconnect from slipping in between. With a limit of 3, calls are granted attempts 0, 1 and 2,
// and the fourth is Exhausted with attempt 3.
ReconnectTicket SessionLog::claimReconnectAttempt(std::int64_t limit) {
    std::lock_guard lock(mutex_);
    ReconnectTicket ticket;
    ticket.attempt = reconnectAttempt_.load();
    if (userDisconnected_) {
        ticket.outcome = ReconnectTicket::Outcome::UserDisconnected;
    } else if (ticket.attempt >= limit) {
        ticket.outcome = ReconnectTicket::Outcome::Exhausted;
    } else {
        ticket.outcome = ReconnectTicket::Outcome::Granted;
        reconnectAttempt_.store(ticket.attempt + 1);
    }
    return ticket;
}

void SessionLog::appendSession(const LocalTime& start, std::int64_t durationSeconds, std::int64_t upBytes,
                               std::int64_t downBytes) {
    if (durationSeconds < kMinDuration.count()) return;
    if (!appDir_.ensure()) return;
    std::lock_guard lock(fileMutex_);
    std::vector<SessionRecord> list;
    list.push_back(SessionRecord{start, durationSeconds, upBytes, downBytes});
    std::error_code ec;
    if (std::filesystem::exists(path(), ec)) {
        auto text = readFile(path(), kSessionsFileCap);
        auto old = text ? decodeSessions(*text) : std::nullopt;
        if (old) {
            list.insert(list.end(), old->begin(), old->end());
        } else {
            // Keep what cannot be read beside the fresh list rather than lose it silently.
            std::filesystem::rename(path(), badPath(), ec);
        }
    }
    if (list.size() > static_cast<size_t>(kMaxRecords)) list.resize(kMaxRecords);
    JsonRecord array = JsonRecord::array();
    for (const auto& r : list) array.push_back(sessionToJson(r));
    (void)writeFileAtomic(path(), toJson(array), kPrivateFileMode);  // a failed write loses this record
}

std::optional<std::vector<SessionRecord>> SessionLog::loadSessions() const {
    auto text = readFile(path(), kSessionsFileCap);
    if (!text) return std::nullopt;
    return decodeSessions(*text);
}

MonthTotals SessionLog::totalsFor(const std::optional<std::vector<SessionRecord>>& list, const LocalTime& now) const {
    MonthTotals totals;
    if (!list) return totals;
    const CivilTime today = civilTime(now);
    for (const auto& r : *list) {
        const CivilTime started = civilTime(r.startedAt);  // in the record's own offset
        if (started.year != today.year || started.month != today.month) continue;
        totals.upBytes = saturatingAdd(totals.upBytes, r.upBytes);
        totals.downBytes = saturatingAdd(totals.downBytes, r.downBytes);
    }
    return totals;
}

MonthTotals SessionLog::monthTotals() const { return totalsFor(loadSessions(), clock_.localNow()); }

JsonRecord SessionLog::statsReport() const {
    // The list and the time are each read once, so the totals match the sessions listed and the
    // month label matches the month that was summed.
    const auto list = loadSessions();
    const LocalTime now = clock_.localNow();
    const MonthTotals totals = totalsFor(list, now);
    const CivilTime today = civilTime(now);
    JsonRecord j;
    j["month"] = std::string(monthName(today.month)) + " " + std::to_string(today.year);
    j["monthDownBytes"] = totals.downBytes;
    j["monthUpBytes"] = totals.upBytes;
    if (list) {
        JsonRecord array = JsonRecord::array();
        for (const auto& r : *list) array.push_back(sessionToJson(r));
        j["sessions"] = std::move(array);
    } else {
        // Null tells the reader that no history could be loaded, unlike an empty array, which
        // means a readable file without usable records.
        j["sessions"] = nullptr;
    }
    return j;
}

}  // namespace velmo
