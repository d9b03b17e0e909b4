#include "api/probe_routes.h"

#include <vector>

#include "api/http_reply.h"
#include "common/json.h"

namespace velmo::api {

void handleLatency(const Request&, Response& res, const telemetry::Probes& probes) { replyJson(res, probes.latency()); }

void handleServicesCheck(const Request&, Response& res, const telemetry::Probes& probes) {
    JsonRecord services = JsonRecord::array();
    const std::vector<telemetry::ServiceCheckRow> rows = probes.servicesCheck();
    for (const auto& row : rows) {
        JsonRecord item;
        item["name"] = row.name;
        item["ok"] = row.ok;
        item["ms"] = row.ms;
        services.push_back(std::move(item));
    }
    JsonRecord out;
    out["services"] = std::move(services);
    // which way the services were asked: through the tunnel ("vpn") or past it ("direct")
    out["via"] = !rows.empty() && rows.front().viaTunnel ? "vpn" : "direct";
    replyJson(res, out);
}

void handleServerPing(const Request& req, Response& res, const telemetry::Probes& probes) {
    JsonRecord out;
    out["ms"] = probes.serverPing(req.param("host"));
    replyJson(res, out);
}

}  // namespace velmo::api
