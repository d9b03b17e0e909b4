#pragma once
// "/api/masks", "/api/mask", "/api/server" and "/api/protocol".

#include "common/http_types.h"

#include "api/settings_store.h"
#include "common/app_dir.h"

namespace velmo::tunnel {

// Any method: 200 {"masks":[...]}.
void handleMasksAPI(const api::Request& req, api::Response& res);

// POST only (405 otherwise). A body that cannot be read answers 400 with the reader's text and
// stores nothing; otherwise the choice is stored and the reply is 200 with an empty body.
void handleSetMask(const api::Request& req, api::Response& res, SettingsStore& settings, AppDir& appDir);
void handleSetServer(const api::Request& req, api::Response& res, SettingsStore& settings, AppDir& appDir);
void handleSetProtocol(const api::Request& req, api::Response& res, SettingsStore& settings, AppDir& appDir);

}  // namespace velmo::tunnel
