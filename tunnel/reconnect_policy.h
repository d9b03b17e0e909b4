#pragma once
// Decides whether and when to connect again after an engine that was ready ended although the
// user did not ask for it. A user disconnect suppresses any pending or later reconnect until the
// user connects again; the kill switch suppresses reconnects altogether.

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include "common/clock.h"
#include "common/task_group.h"
#include "tunnel/connection_state.h"

namespace velmo::tunnel {

inline constexpr std::array<std::chrono::milliseconds, 5> kReconnectDelays{
    std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8), std::chrono::seconds(16),
    std::chrono::seconds(32)};

inline constexpr const char* kReconnectExhausted = "Соединение потеряно. Нажмите кнопку для повторного подключения.";

// The session record's reconnect fields (`userDisconnected`, `reconnectAttempt`), kept under
// the session lock by their owner.
class ReconnectRecord {
public:
    virtual ~ReconnectRecord() = default;
    virtual bool isUserDisconnected() = 0;
    // In one hold of the session lock: refused when the user disconnected; otherwise the current
    // attempt count, which is increased by one when it is below `limit`.
    struct Take {
        bool userDisconnected = false;
        long long attempt = 0;   // the count before this call
        bool counted = false;    // the count was below the limit and has been increased
    };
    virtual Take takeReconnectAttempt(long long limit) = 0;
};

class ReconnectPolicy {
public:
    struct Options {
        std::array<std::chrono::milliseconds, 5> delays = kReconnectDelays;
    };

    // `killSwitch` reads the setting; `startVPN` runs a connect sequence in the calling task;
    // the delays are waited on `clock`.
    ReconnectPolicy(ConnectionState& state, ReconnectRecord& record, std::function<bool()> killSwitch,
                    std::function<void(std::stop_token)> startVPN, TaskGroup& tasks, Clock& clock, Options options);
    ReconnectPolicy(ConnectionState& state, ReconnectRecord& record, std::function<bool()> killSwitch,
                    std::function<void(std::stop_token)> startVPN, TaskGroup& tasks, Clock& clock)
        : ReconnectPolicy(state, record, std::move(killSwitch), std::move(startVPN), tasks, clock, Options{}) {}

    // Returns at once; a reconnect, if any, runs in a timer task of its own.
    void scheduleReconnect();

private:
    void timer(std::chrono::milliseconds delay, std::stop_token stop);

    ConnectionState& state_;
    ReconnectRecord& record_;
    const std::function<bool()> killSwitch_;
    const std::function<void(std::stop_token)> startVPN_;
    TaskGroup& tasks_;
    Clock& clock_;
    const Options options_;
};

}  // namespace velmo::tunnel
