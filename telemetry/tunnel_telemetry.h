#pragma once
// The supervisor's and the reconnect policy's view of the telemetry: the session record, the
// traffic meter and the public-IP lookup.

#include "telemetry/ip_tracker.h"
#include "telemetry/session_log.h"
#include "telemetry/traffic_meter.h"
#include "tunnel/reconnect_policy.h"
#include "tunnel/supervisor.h"

namespace velmo::tunnel {

class TelemetryHooks final : public ConnectionHooks, public ReconnectRecord {
public:
    TelemetryHooks(SessionLog& sessions, TrafficMeter& traffic, IpTracker& ip)
        : sessions_(sessions), traffic_(traffic), ip_(ip) {}

    void markConnectStart() override { sessions_.markConnectStart(); }
    void onConnectedSession() override { sessions_.onConnectedSession(); }
    void saveAndClearSession() override { sessions_.saveAndClearSession(); }
    void markUserDisconnect() override { sessions_.markUserDisconnect(); }
    bool isUserDisconnected() override { return sessions_.isUserDisconnected(); }
    void startTrafficPoller() override { traffic_.startTrafficPoller(); }
    void stopTrafficPoller() override { traffic_.stopTrafficPoller(); }
    void clearTrafficStats() override { traffic_.clearTrafficStats(); }
    void refreshIPAsync() override { ip_.refreshIPAsync(); }

    Take takeReconnectAttempt(long long limit) override {
        const auto ticket = sessions_.claimReconnectAttempt(limit);
        Take take;
        take.userDisconnected = ticket.outcome == ReconnectTicket::Outcome::UserDisconnected;
        take.counted = ticket.outcome == ReconnectTicket::Outcome::Granted;
        take.attempt = ticket.attempt;
        return take;
    }

private:
    SessionLog& sessions_;
    TrafficMeter& traffic_;
    IpTracker& ip_;
};

}  // namespace velmo::tunnel
