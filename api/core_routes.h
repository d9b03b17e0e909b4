#pragma once
// The handlers that belong to no other subsystem: the page, the engine log tail, application
// info, opening the data folder or a web address, showing the window, shutdown.

#include <functional>

#include "api/http_types.h"

#include "common/app_dir.h"
#include "common/endpoints.h"
#include "platform/platform.h"

namespace velmo::api {

void handleUI(const api::Request& req, api::Response& res, const Endpoints& endpoints);
void handleLog(const api::Request& req, api::Response& res, const AppDir& appDir);
void handleAppInfo(const api::Request& req, api::Response& res, const Endpoints& endpoints);
void handleOpenDataDir(const api::Request& req, api::Response& res, AppDir& appDir, Platform& platform);
void handleOpenURL(const api::Request& req, api::Response& res, Platform& platform);
void handleShow(const api::Request& req, api::Response& res, const std::function<void()>& openUI);
// The app window's launch code for the run's token: POST {"code":"<hex>"}; 200 {"token":"<hex>"}
// once, 403 for a code that is unknown, spent or expired. `redeem` answers the token, or empty.
void handleLaunch(const api::Request& req, api::Response& res,
                  const std::function<std::string(std::string_view code)>& redeem);
// Answers first; `requestQuit` runs once the answer has been written.
void handleShutdown(const api::Request& req, api::Response& res, const std::function<void()>& requestQuit);

}  // namespace velmo::api
