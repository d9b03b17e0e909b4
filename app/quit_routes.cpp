#include "app/quit_routes.h"

#include "api/api_server.h"
#include "common/http_reply.h"

namespace velmo::api {

void handleQuit(const api::Request&, api::Response& res, const std::function<void()>& requestQuit) {
    replyEmpty(res);
    if (requestQuit) runAfterReply(requestQuit);
}

void handleWinClose(const api::Request&, api::Response& res, const std::function<void()>& windowClosing) {
    replyEmpty(res);
    if (windowClosing) runAfterReply(windowClosing);
}

}  // namespace velmo::api
