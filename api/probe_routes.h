#pragma once
// Handlers of the probe routes: "/api/latency", "/api/services-check", "/api/server-ping".

#include "api/http_types.h"
#include "telemetry/probes.h"

namespace velmo::api {

// Any method; always 200 with a JSON reply.
void handleLatency(const Request& req, Response& res, const telemetry::Probes& probes);
void handleServicesCheck(const Request& req, Response& res, const telemetry::Probes& probes);
void handleServerPing(const Request& req, Response& res, const telemetry::Probes& probes);

}  // namespace velmo::api
