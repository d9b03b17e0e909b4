#pragma once
// Session history: the record of the connection now up (when it was established, whether the
// user asked for a disconnect, how many reconnects were scheduled since the last ready
// connection), and the list of finished sessions in sessions.json with its monthly totals.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/app_dir.h"
#include "common/clock.h"
#include "common/json.h"

namespace velmo {

class TrafficMeter;

// One finished connection, as stored in sessions.json.
struct SessionRecord {
    LocalTime startedAt;         // "startedAt": local time the connection was established
    std::int64_t duration = 0;   // "duration": whole seconds
    std::int64_t upBytes = 0;    // "upBytes"
    std::int64_t downBytes = 0;  // "downBytes"

    bool operator==(const SessionRecord&) const = default;
};

JsonRecord sessionToJson(const SessionRecord& r);

struct MonthTotals {
    std::int64_t upBytes = 0;
    std::int64_t downBytes = 0;
};

// Russian month name, nominative and capitalised, for month 1..12 ("Январь" ... "Декабрь").
std::string_view monthName(int month);

// What the reconnect policy may do next (see SessionLog::claimReconnectAttempt).
struct ReconnectTicket {
    enum class Outcome {
        Granted,           // a reconnect may be scheduled; `attempt` is its index (0-based)
        UserDisconnected,  // the user asked for a disconnect: no reconnect
        Exhausted,         // `limit` reconnects were scheduled already
    };
    Outcome outcome = Outcome::Granted;
    std::int64_t attempt = 0;
};

class SessionLog {
public:
    static constexpr int kMaxRecords = 100;
    static constexpr std::chrono::seconds kMinDuration{5};

    // sessions.json lives in `appDir`; the totals of a finished session come from `traffic`.
    SessionLog(AppDir& appDir, Clock& clock, const TrafficMeter& traffic);

    // --- the session record
    // First thing in every connect attempt: clears the user-disconnect flag.
    void markConnectStart();
    // The connection is ready: the session starts now and the reconnect count goes back to 0.
    void onConnectedSession();
    // The user asked for a disconnect: sets the flag and puts the reconnect count back to 0.
    void markUserDisconnect();
    bool isUserDisconnected() const;
    // Ends the session now up, if any, and records it (duration on the monotonic clock, bytes
    // from the traffic meter). Only the first of several callers records it.
    void saveAndClearSession();
    // True while a session is open (between onConnectedSession and saveAndClearSession).
    bool hasOpenSession() const;

    // Reconnects scheduled since the last ready connection or user disconnect. Lock-free read,
    // safe under any other lock (the status report reads it under the connection-state lock).
    std::int64_t reconnectAttempt() const;
    // When the open session started, in milliseconds since 1970 (UTC); 0 when none is open.
    // Lock-free read, like reconnectAttempt(): the page's connection timer counts from it.
    std::int64_t connectedAtMs() const { return connectedAtMs_.load(); }
    // For the reconnect policy, one step under the session lock: refused when the user
    // disconnected or when `limit` attempts were counted already; otherwise counts one more
    // attempt and grants it with the index it had before.
    ReconnectTicket claimReconnectAttempt(std::int64_t limit);

    // --- the stored history
    // Records one finished session: newest first, at most 100 kept, written atomically.
    // Sessions shorter than 5 s are not recorded. A sessions.json that cannot be read is kept
    // beside the new list as sessions.json.bad.
    void appendSession(const LocalTime& start, std::int64_t durationSeconds, std::int64_t upBytes,
                       std::int64_t downBytes);
    // The stored records, newest first; nullopt when sessions.json is missing or cannot be
    // read or decoded.
    std::optional<std::vector<SessionRecord>> loadSessions() const;
    // Bytes of the stored sessions whose start falls in the current local month (year and
    // month as written in each record's own offset).
    MonthTotals monthTotals() const;
    // The "/api/stats" reply: month, monthDownBytes, monthUpBytes, sessions.
    JsonRecord statsReport() const;

    std::filesystem::path path() const { return appDir_.file("sessions.json"); }
    std::filesystem::path badPath() const { return appDir_.file("sessions.json.bad"); }

private:
    MonthTotals totalsFor(const std::optional<std::vector<SessionRecord>>& list, const LocalTime& now) const;

    AppDir& appDir_;
    Clock& clock_;
    const TrafficMeter& traffic_;

    mutable std::mutex mutex_;            // the session lock: guards the fields below
    std::optional<LocalTime> startedAt_;  // wall-clock start of the open session
    Clock::MonotonicTime startedMono_{};  // monotonic start of the open session
    bool userDisconnected_ = false;
    std::atomic<std::int64_t> reconnectAttempt_{0};  // written under mutex_, read lock-free
    std::atomic<std::int64_t> connectedAtMs_{0};     // startedAt_ in ms since 1970; written under mutex_

    std::mutex fileMutex_;  // serialises read-modify-write of sessions.json (readers need none)
};

}  // namespace velmo
