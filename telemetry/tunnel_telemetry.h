#pragma once
// How the telemetry answers the tunnel's events: the session record opens and closes its
// session and keeps the reconnect fields, the traffic meter runs while connected, and the
// public-IP lookup is asked again whenever the way out changes.

#include "telemetry/ip_tracker.h"
#include "telemetry/session_log.h"
#include "telemetry/traffic_meter.h"
#include "tunnel/reconnect_policy.h"
#include "tunnel/supervisor.h"

namespace velmo::tunnel {

class TunnelTelemetry final : public ConnectionEvents, public ReconnectRecord {
public:
    TunnelTelemetry(SessionLog& sessions, TrafficMeter& traffic, IpTracker& ip)
        : sessions_(sessions), traffic_(traffic), ip_(ip) {}

    void connecting() override { sessions_.markConnectStart(); }
    void connected() override {
        sessions_.onConnectedSession();
        traffic_.startTrafficPoller();
        ip_.refreshIPAsync();  // now through the tunnel
    }
    // However it ended, the session is saved and the meter stops and forgets its counts.
    void ended(EndReason) override {
        sessions_.saveAndClearSession();
        traffic_.stopTrafficPoller();
        traffic_.clearTrafficStats();
    }
    void disconnected() override { ip_.refreshIPAsync(); }  // the machine's own way out again
    void userStop() override { sessions_.markUserDisconnect(); }
    bool userStopped() override { return sessions_.isUserDisconnected(); }

    bool isUserDisconnected() override { return sessions_.isUserDisconnected(); }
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
