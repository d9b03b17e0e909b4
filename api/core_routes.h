#pragma once
// The handlers that belong to no other subsystem: the page, the engine log tail, application
// info, opening the data folder or a web address, showing the window, shutdown.

#include <functional>

#include <httplib.h>

#include "common/app_dir.h"
#include "common/endpoints.h"
#include "platform/platform.h"

namespace velmo::api {

void handleUI(const httplib::Request& req, httplib::Response& res);
void handleLog(const httplib::Request& req, httplib::Response& res, const AppDir& appDir);
void handleAppInfo(const httplib::Request& req, httplib::Response& res, const Endpoints& endpoints);
void handleOpenDataDir(const httplib::Request& req, httplib::Response& res, AppDir& appDir, Platform& platform);
void handleOpenURL(const httplib::Request& req, httplib::Response& res, Platform& platform);
void handleShow(const httplib::Request& req, httplib::Response& res, const std::function<void()>& openUI);
// Answers first; `requestQuit` runs once the answer has been written.
void handleShutdown(const httplib::Request& req, httplib::Response& res, const std::function<void()>& requestQuit);

}  // namespace velmo::api
