#pragma once
// GET and POST "/api/settings".

#include "api/http_types.h"

#include "settings/settings_store.h"

namespace velmo::api {

void handleSettingsGet(const api::Request& req, api::Response& res, SettingsStore& settings);
void handleSettingsPost(const api::Request& req, api::Response& res, SettingsStore& settings);

}  // namespace velmo::api
