/*
 * Declares the two handlers that read the settings from a SettingsStore and replace them in it.
 */
#pragma once
// GET and POST "/api/settings".

#include "common/http_types.h"

#include "api/settings_store.h"

namespace velmo::api {

void handleSettingsGet(const api::Request& req, api::Response& res, SettingsStore& settings);
void handleSettingsPost(const api::Request& req, api::Response& res, SettingsStore& settings);

}  // namespace velmo::api
