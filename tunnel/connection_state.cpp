/*
 * Keeps the tunnel's status, error, engine process and connect start time behind one mutex, and
 * turns the enum values into fixed words. An attempt opens with beginConnect, which wipes the
 * previous error; later steps move the status with setState or record a failure with setErr.
 * Readers receive copies taken under the lock, so what they hold does not change with later
 * updates. The engine handle is stored separately from the status, so changing one leaves the
 * other as it was.
 */
#include "tunnel/connection_state.h"

#include <ostream>

namespace velmo {

const char* statusWord(ConnectionStatus status) {
    switch (status) {
        case ConnectionStatus::Disconnected: return "disconnected";
        case ConnectionStatus::Connecting: return "connecting";
        case ConnectionStatus::Connected: return "connected";
        case ConnectionStatus::Error: return "error";
    }
    // Reached only by a value outside the enum, which is then reported as a failure.
    return "error";
}

const char* errorKindWord(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::None: return "";
        case ErrorKind::ServiceUnreachable: return "service-unreachable";
        case ErrorKind::ServiceError: return "service-error";
        case ErrorKind::ServiceNoConfig: return "service-no-config";
        case ErrorKind::ParamsRefused: return "params-refused";
        case ErrorKind::ConfigStale: return "config-stale";
        case ErrorKind::EngineMissing: return "engine-missing";
        case ErrorKind::WriteFailed: return "write-failed";
        case ErrorKind::EngineStartFailed: return "engine-start-failed";
        case ErrorKind::PortBusy: return "port-busy";
        case ErrorKind::EngineRefused: return "engine-refused";
        case ErrorKind::EngineTimeout: return "engine-timeout";
        case ErrorKind::ProxyUnset: return "proxy-unset";
        case ErrorKind::EngineStopped: return "engine-stopped";
        case ErrorKind::Dropped: return "dropped";
    }
    return "";
}

std::ostream& operator<<(std::ostream& out, ConnectionStatus status) { return out << statusWord(status); }

std::ostream& operator<<(std::ostream& out, ErrorKind kind) {
    // The word for None is empty, which would be invisible in a log line.
    return out << (kind == ErrorKind::None ? "(none)" : errorKindWord(kind));
}

ConnectionState::ConnectionState(const Clock& clock) : clock_(clock) {}

// ownClock_ is declared before clock_, so it is already built when the reference binds to it;
// swapping the two members would break this.
ConnectionState::ConnectionState() : ownClock_(makeSystemClock()), clock_(*ownClock_) {}

ConnectionStatus ConnectionState::getState() const {
    std::lock_guard lock(mutex_);
    return status_;
}

// Moving to Connected this way keeps an earlier setErr text and kind unless beginConnect ran in
// between.
void ConnectionState::setState(ConnectionStatus status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

void ConnectionState::setErr(ConnectionStatus status, ErrorKind kind, const std::string& error) {
    std::lock_guard lock(mutex_);
    status_ = status;
    kind_ = kind;
    error_ = error;
}

ConnectionState::Report ConnectionState::report(const std::function<void()>& alsoLocked) const {
    std::lock_guard lock(mutex_);
    // The mutex is not recursive, so the callback must not call any locking method of this object.
    if (alsoLocked) alsoLocked();
    return {status_, error_, kind_, blocked_, tunnel_};
}

void ConnectionState::setTunnel(std::string word) {
    std::lock_guard lock(mutex_);
    tunnel_ = std::move(word);
}

void ConnectionState::beginConnect() {
    const auto now = clock_.monotonicNow();
    std::lock_guard lock(mutex_);
    status_ = ConnectionStatus::Connecting;
    error_.clear();
    kind_ = ErrorKind::None;
    connectStart_ = now;
}

void ConnectionState::beginReconnectWait() {
    const auto now = clock_.monotonicNow();
    std::lock_guard lock(mutex_);
    status_ = ConnectionStatus::Connecting;
    connectStart_ = now;
}

ConnectionState::Guard ConnectionState::guard() const {
    std::lock_guard lock(mutex_);
    // connectStart_ is never reset, so after a connect ends it still holds the last start; judge
    // it together with the status.
    return {status_, connectStart_};
}

void ConnectionState::setBlocked(bool blocked) {
    std::lock_guard lock(mutex_);
    blocked_ = blocked;
}

bool ConnectionState::blocked() const {
    std::lock_guard lock(mutex_);
    return blocked_;
}

void ConnectionState::setEngine(ChildProcess engine) {
    std::lock_guard lock(mutex_);
    engine_ = engine;
}

std::optional<ChildProcess> ConnectionState::takeEngine() {
    std::lock_guard lock(mutex_);
    // Emptying the slot in the same hold gives the process to one caller only; a second call gets
    // nullopt.
    return std::exchange(engine_, std::nullopt);
}

bool ConnectionState::clearEngineIf(const ChildProcess& engine) {
    std::lock_guard lock(mutex_);
    // Protects a newer engine from a late notice: if pid 200 is stored and the caller names pid
    // 100, nothing is cleared and the result is false.
    if (!engine_ || engine_->pid != engine.pid) return false;
    engine_.reset();
    return true;
}

std::optional<ChildProcess> ConnectionState::engine() const {
    std::lock_guard lock(mutex_);
    return engine_;
}

}  // namespace velmo
