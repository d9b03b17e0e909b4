#pragma once
// What the tunnel is doing: the status word, the error text shown to the user, the engine
// process that passed the readiness test, when the current connect began, and whether the
// internet is held blocked (the kill switch kept the system proxy at a dead engine).
//
// Lock order: an IP-lookup lock may be held when this lock is taken, and this lock may be held
// while the settings lock is taken for reading; never the other way round.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace velmo {

namespace status {
inline constexpr const char* kDisconnected = "disconnected";
inline constexpr const char* kConnecting = "connecting";
inline constexpr const char* kConnected = "connected";
inline constexpr const char* kError = "error";
}  // namespace status

class ConnectionState {
public:
    using Clock = std::chrono::steady_clock;

    struct Report {
        std::string status;
        std::string error;
        bool blocked = false;
        std::string tunnel;  // see setTunnel

        bool operator==(const Report&) const = default;
    };
    struct Guard {
        std::string status;
        std::optional<Clock::time_point> connectStart;
    };

    std::string getState() const;
    // Replaces the status word; the error text stays.
    void setState(const std::string& status);
    // Replaces both at once.
    void setErr(const std::string& status, const std::string& error);
    // Status word and error text, copied together. `alsoLocked` runs inside the same hold of
    // the lock, for a reader that needs a consistent view with a few more short reads.
    Report report(const std::function<void()>& alsoLocked = {}) const;
    // Status "connecting", empty error text, connect start time now.
    void beginConnect();
    // Status "connecting" and connect start time now; the error text stays (a reconnect wait,
    // which the watchdog and the take-over then time from its own start).
    void beginReconnectWait();
    Guard guard() const;

    // Whether the system proxy still points at the engine's inbound although no engine runs
    // there: with the kill switch on, an engine that stopped by itself leaves the user's
    // traffic failing until a connection is ready again or the user disconnects.
    void setBlocked(bool blocked);
    bool blocked() const;

    // Whether traffic goes through the running engine: "checking", "ok", "down", or empty when
    // no check runs (see tunnel/tunnel_check.h).
    void setTunnel(std::string word);

    void setEngine(ChildProcess engine);
    std::optional<ChildProcess> takeEngine();
    // Clears the engine only if it is still `engine`; true when it did.
    bool clearEngineIf(const ChildProcess& engine);
    std::optional<ChildProcess> engine() const;

private:
    mutable std::mutex mutex_;  // guards every field below
    std::string status_ = status::kDisconnected;
    std::string error_;
    std::optional<ChildProcess> engine_;
    std::optional<Clock::time_point> connectStart_;
    bool blocked_ = false;
    std::string tunnel_;
};

}  // namespace velmo
