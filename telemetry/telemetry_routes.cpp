/*
 * Answers the telemetry requests by passing state held by the traffic meter, session log and IP
 * tracker to the JSON reply helpers; the handlers keep no state of their own.
 */
#include "telemetry/telemetry_routes.h"

#include "common/http_reply.h"

namespace velmo::telemetry {

void handleTraffic(const api::Request&, api::Response& res, const TrafficMeter& traffic) {
    api::replyJson(res, trafficToJson(traffic.getTrafficSnapshot()));
}

void handleStats(const api::Request&, api::Response& res, const SessionLog& sessions) {
    api::replyJson(res, sessions.statsReport());
}

void handleIP(const api::Request& req, api::Response& res, IpTracker& ip, const ConnectionState& state) {
    if (req.method == "POST") {
        ip.refreshIPAsync();
        // The lookup is still running, so its result must be fetched with a later non-POST
        // request.
        api::replyEmpty(res, 202);
        return;
    }
    api::replyJson(res, ip.stateResponse(state));
}

}  // namespace velmo::telemetry
