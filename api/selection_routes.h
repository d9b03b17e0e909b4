#pragma once
// "/api/masks", "/api/mask", "/api/server" and "/api/protocol".

#include "api/http_types.h"

#include "settings/settings_store.h"
#include "common/app_dir.h"

namespace velmo::api {

// Any method: 200 {"masks":[...]}.
void handleMasksAPI(const Request& req, Response& res);

// POST only (405 otherwise). A body that cannot be read answers 400 with the reader's text and
// stores nothing; otherwise the choice is stored and the reply is 200 with an empty body.
void handleSetMask(const Request& req, Response& res, SettingsStore& settings, AppDir& appDir);
void handleSetServer(const Request& req, Response& res, SettingsStore& settings, AppDir& appDir);
void handleSetProtocol(const Request& req, Response& res, SettingsStore& settings, AppDir& appDir);

}  // namespace velmo::api
