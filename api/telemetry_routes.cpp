#include "api/telemetry_routes.h"

#include "api/http_reply.h"

namespace velmo::api {

void handleTraffic(const Request&, Response& res, const TrafficMeter& traffic) {
    replyJson(res, trafficToJson(traffic.getTrafficSnapshot()));
}

void handleStats(const Request&, Response& res, const SessionLog& sessions) { replyJson(res, sessions.statsReport()); }

void handleIP(const Request& req, Response& res, IpTracker& ip, const ConnectionState& state) {
    if (req.method == "POST") {
        ip.refreshIPAsync();
        replyEmpty(res, 202);
        return;
    }
    replyJson(res, ip.stateResponse(state));
}

void handleDiagnostics(const Request& req, Response& res, Diagnostics& diagnostics) {
    if (req.method == "POST") {
        (void)diagnostics.startDiagnostics();
        replyEmpty(res, 202);
        return;
    }
    auto results = diagnostics.getDiagResults();
    JsonRecord checks = JsonRecord::array();
    for (const auto& row : results.checks) {
        JsonRecord item;
        item["title"] = row.title;
        item["sub"] = row.sub;
        item["status"] = row.status;
        item["detail"] = row.detail;
        checks.push_back(std::move(item));
    }
    JsonRecord out;
    out["checks"] = std::move(checks);
    out["running"] = results.running;
    replyJson(res, out);
}

}  // namespace velmo::api
