#pragma once
// What the tunnel is doing: the status, the error shown to the user (its text and its kind), the
// engine process that passed the readiness test, when the current connect began, and whether the
// internet is held blocked (the kill switch kept the system proxy at a dead engine).
//
// Lock order: an IP-lookup lock may be held when this lock is taken, and this lock may be held
// while the settings lock is taken for reading; never the other way round.

#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "platform/platform.h"

namespace velmo {

enum class ConnectionStatus { Disconnected, Connecting, Connected, Error };

// The word "/api/status" sends for it: "disconnected", "connecting", "connected", "error".
const char* statusWord(ConnectionStatus status);

// What went wrong, as a stable word beside the error text: the page explains a failure by its
// kind, and the text (the step's own words, with the details) is shown below that.
enum class ErrorKind {
    None,
    ServiceUnreachable,  // the configuration request did not reach the service
    ServiceError,        // the service answered with an error status
    ServiceNoConfig,     // the service gave no usable configuration (other failures of the request)
    ParamsRefused,       // the service's parameters failed the client's own check
    ConfigStale,         // the configuration lacks what this engine needs
    EngineMissing,       // no engine carried, none named, none on PATH
    WriteFailed,         // the app data directory, the configuration or the engine file
    EngineStartFailed,   // the engine's process could not be created
    PortBusy,            // another program holds one of the engine's ports
    EngineRefused,       // the engine exited at its start, refusing the configuration
    EngineTimeout,       // the engine's port did not open in time, or the connect hung
    ProxyUnset,          // the system proxy could not be pointed at the engine
    EngineStopped,       // a ready engine stopped by itself
    Dropped,             // the connection dropped and the reconnects gave up
};

// The word "/api/status" sends as "errorKind" ("service-unreachable", ...); "" for None.
const char* errorKindWord(ErrorKind kind);

// Their words, for logs and test failures.
std::ostream& operator<<(std::ostream& out, ConnectionStatus status);
std::ostream& operator<<(std::ostream& out, ErrorKind kind);

class ConnectionState {
public:
    struct Report {
        ConnectionStatus status = ConnectionStatus::Disconnected;
        std::string error;
        ErrorKind kind = ErrorKind::None;
        bool blocked = false;
        std::string tunnel;  // see setTunnel

        bool operator==(const Report&) const = default;
    };
    struct Guard {
        ConnectionStatus status = ConnectionStatus::Disconnected;
        std::optional<Clock::MonotonicTime> connectStart;
    };

    // Connect start times come from `clock`, which must outlive this state.
    explicit ConnectionState(const Clock& clock);
    // With the machine's clock.
    ConnectionState();

    ConnectionStatus getState() const;
    // Replaces the status; the error (text and kind) stays.
    void setState(ConnectionStatus status);
    // Replaces the status and the error at once.
    void setErr(ConnectionStatus status, ErrorKind kind, const std::string& error);
    // Status, error and the rest, copied together. `alsoLocked` runs inside the same hold of
    // the lock, for a reader that needs a consistent view with a few more short reads.
    Report report(const std::function<void()>& alsoLocked = {}) const;
    // Status "connecting", no error, connect start time now.
    void beginConnect();
    // Status "connecting" and connect start time now; the error stays (a reconnect wait,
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
    std::unique_ptr<Clock> ownClock_;  // the machine's, when none was given
    const Clock& clock_;
    mutable std::mutex mutex_;  // guards every field below
    ConnectionStatus status_ = ConnectionStatus::Disconnected;
    std::string error_;
    ErrorKind kind_ = ErrorKind::None;
    std::optional<ChildProcess> engine_;
    std::optional<Clock::MonotonicTime> connectStart_;
    bool blocked_ = false;
    std::string tunnel_;
};

}  // namespace velmo
