#include "api/connection_routes.h"

#include "api/http_reply.h"

namespace velmo::api {

void handleConnect(const Request& req, Response& res, tunnel::Supervisor& supervisor) {
    if (!requireMethod(req, res, "POST")) return;
    switch (supervisor.requestConnect()) {
        case tunnel::ConnectAnswer::Accepted: return replyEmpty(res, 202);
        case tunnel::ConnectAnswer::AlreadyConnected:
        case tunnel::ConnectAnswer::NotStarted: return replyEmpty(res, 409);
        case tunnel::ConnectAnswer::Quitting: return replyError(res, 503, "quitting");
    }
}

void handleDisconnect(const Request& req, Response& res, tunnel::Supervisor& supervisor) {
    if (!requireMethod(req, res, "POST")) return;
    supervisor.requestDisconnect();
    replyEmpty(res, 202);
}

}  // namespace velmo::api
