#pragma once
// Handlers of "/api/connect" and "/api/disconnect".

#include "api/http_types.h"
#include "tunnel/supervisor.h"

namespace velmo::api {

// POST: 202 when a connect sequence started; 409 while connected or connecting; 503 "quitting".
void handleConnect(const Request& req, Response& res, tunnel::Supervisor& supervisor);
// POST: 202; the disconnect runs on a task.
void handleDisconnect(const Request& req, Response& res, tunnel::Supervisor& supervisor);

}  // namespace velmo::api
