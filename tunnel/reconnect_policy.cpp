#include "tunnel/reconnect_policy.h"

namespace velmo::tunnel {

ReconnectPolicy::ReconnectPolicy(ConnectionState& state, ReconnectRecord& record, std::function<bool()> killSwitch,
                                 std::function<void(std::stop_token)> startVPN, TaskGroup& tasks, Clock& clock,
                                 Options options)
    : state_(state),
      record_(record),
      killSwitch_(std::move(killSwitch)),
      startVPN_(std::move(startVPN)),
      tasks_(tasks),
      clock_(clock),
      options_(options) {}

void ReconnectPolicy::scheduleReconnect() {
    if (killSwitch_()) return;
    const auto take = record_.takeReconnectAttempt(static_cast<long long>(options_.delays.size()));
    if (take.userDisconnected) return;
    if (!take.counted) {
        state_.setErr(ConnectionStatus::Error, ErrorKind::Dropped, kReconnectExhausted);
        return;
    }
    const auto delay = options_.delays[static_cast<std::size_t>(take.attempt)];
    // The wait counts as a new connect attempt: the watchdog and the connect route time it
    // from now, not from the connect that preceded the lost connection.
    state_.beginReconnectWait();
    tasks_.spawn([this, delay](std::stop_token stop) { timer(delay, stop); });
}

void ReconnectPolicy::timer(std::chrono::milliseconds delay, std::stop_token stop) {
    if (!clock_.waitFor(delay, stop)) return;
    if (record_.isUserDisconnected()) return;
    if (state_.getState() == ConnectionStatus::Connected) return;
    startVPN_(stop);
}

}  // namespace velmo::tunnel
