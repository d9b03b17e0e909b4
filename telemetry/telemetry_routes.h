#pragma once
// Handlers of the telemetry routes: "/api/traffic", "/api/stats", "/api/ip".

#include "api/connection_state.h"
#include "common/http_types.h"
#include "telemetry/ip_tracker.h"
#include "telemetry/session_log.h"
#include "telemetry/traffic_meter.h"

namespace velmo::telemetry {

// Any method: the traffic counters.
void handleTraffic(const api::Request& req, api::Response& res, const TrafficMeter& traffic);
// Any method: this month's totals and the stored sessions.
void handleStats(const api::Request& req, api::Response& res, const SessionLog& sessions);
// POST: starts a lookup, 202 with no body. Any other method: the IP state.
void handleIP(const api::Request& req, api::Response& res, IpTracker& ip, const ConnectionState& state);

}  // namespace velmo::telemetry
