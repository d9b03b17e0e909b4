#pragma once
// Handlers of the telemetry routes: "/api/traffic", "/api/stats", "/api/ip",
// "/api/diagnostics".

#include "tunnel/connection_state.h"
#include "api/http_types.h"
#include "telemetry/diagnostics.h"
#include "telemetry/ip_tracker.h"
#include "telemetry/session_log.h"
#include "telemetry/traffic_meter.h"

namespace velmo::api {

// Any method: the traffic counters.
void handleTraffic(const Request& req, Response& res, const TrafficMeter& traffic);
// Any method: this month's totals and the stored sessions.
void handleStats(const Request& req, Response& res, const SessionLog& sessions);
// POST: starts a lookup, 202 with no body. Any other method: the IP state.
void handleIP(const Request& req, Response& res, IpTracker& ip, const ConnectionState& state);
// "/api/diagnostics": POST starts a run (202, whether or not a new one started); any other
// method answers {"checks":[...],"running":...}.
void handleDiagnostics(const Request& req, Response& res, Diagnostics& diagnostics);

}  // namespace velmo::api
