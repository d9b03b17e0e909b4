#include "api/quit_routes.h"

#include "api/api_server.h"
#include "api/http_reply.h"

namespace velmo::api {

void handleQuit(const api::Request&, api::Response& res, const std::function<void()>& requestQuit) {
    replyEmpty(res);
    res.afterReply = requestQuit;
}

void handleWinClose(const api::Request&, api::Response& res, const std::function<void()>& windowClosing) {
    // Recorded before the answer: a reload's first request, which may follow the answer at
    // once on another connection, then always finds the signal to cancel.
    if (windowClosing) windowClosing();
    replyEmpty(res);
}

}  // namespace velmo::api
