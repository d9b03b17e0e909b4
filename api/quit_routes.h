#pragma once
// The routes that end the client or its window: "/api/quit" and "/api/win-close".

#include <functional>

#include "api/http_types.h"

namespace velmo::api {

// Any method: 200 with an empty body, then `requestQuit` once the reply has been written.
void handleQuit(const api::Request& req, api::Response& res, const std::function<void()>& requestQuit);
// Any method: 200 with an empty body, then `windowClosing` (which applies the window-close rule
// in the background) once the reply has been written.
void handleWinClose(const api::Request& req, api::Response& res, const std::function<void()>& windowClosing);

}  // namespace velmo::api
