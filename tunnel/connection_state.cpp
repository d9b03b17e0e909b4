#include "tunnel/connection_state.h"

namespace velmo {

std::string ConnectionState::getState() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void ConnectionState::setState(const std::string& status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

void ConnectionState::setErr(const std::string& status, const std::string& error) {
    std::lock_guard lock(mutex_);
    status_ = status;
    error_ = error;
}

ConnectionState::Report ConnectionState::report(const std::function<void()>& alsoLocked) const {
    std::lock_guard lock(mutex_);
    if (alsoLocked) alsoLocked();
    return {status_, error_, blocked_, tunnel_};
}

void ConnectionState::setTunnel(std::string word) {
    std::lock_guard lock(mutex_);
    tunnel_ = std::move(word);
}

void ConnectionState::beginConnect() {
    std::lock_guard lock(mutex_);
    status_ = status::kConnecting;
    error_.clear();
    connectStart_ = Clock::now();
}

void ConnectionState::beginReconnectWait() {
    std::lock_guard lock(mutex_);
    status_ = status::kConnecting;
    connectStart_ = Clock::now();
}

ConnectionState::Guard ConnectionState::guard() const {
    std::lock_guard lock(mutex_);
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
    return std::exchange(engine_, std::nullopt);
}

bool ConnectionState::clearEngineIf(const ChildProcess& engine) {
    std::lock_guard lock(mutex_);
    if (!engine_ || engine_->pid != engine.pid) return false;
    engine_.reset();
    return true;
}

std::optional<ChildProcess> ConnectionState::engine() const {
    std::lock_guard lock(mutex_);
    return engine_;
}

}  // namespace velmo
