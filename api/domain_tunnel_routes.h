#pragma once
// "/api/domain-tunnel": GET lists the groups with the user's choice, POST stores a new choice.

#include "api/http_types.h"

#include "common/app_dir.h"

namespace velmo::api {

// GET: 200 {"groups":[...]} with each group's "enabled" flag.
void handleDomainTunnelGet(const Request& req, Response& res, AppDir& appDir);

// POST {"enabled":[ids...]}: 200 once saved; 400 with the reader's text for a body that
// cannot be read; 500 with the error text when the file cannot be written.
void handleDomainTunnelPost(const Request& req, Response& res, AppDir& appDir);

}  // namespace velmo::api
