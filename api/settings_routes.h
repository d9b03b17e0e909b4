#pragma once
// GET and POST "/api/settings".

#include <httplib.h>

#include "api/settings_store.h"

namespace velmo::api {

void handleSettingsGet(const httplib::Request& req, httplib::Response& res, SettingsStore& settings);
void handleSettingsPost(const httplib::Request& req, httplib::Response& res, SettingsStore& settings);

}  // namespace velmo::api
