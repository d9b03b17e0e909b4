#include "api/http_reply.h"

#include <string>

namespace velmo::api {

void replyJson(api::Response& res, const JsonMap& body, int status) {
    res.status = status;
    res.setContent(toJsonReply(body), "application/json");
}

void replyJson(api::Response& res, const JsonRecord& body, int status) {
    res.status = status;
    res.setContent(toJsonReply(body), "application/json");
}

void replyEmpty(api::Response& res, int status) {
    res.status = status;
    res.body.clear();
}

void replyError(api::Response& res, int status, std::string_view message) {
    res.status = status;
    res.headers.erase("Content-Length");
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.setContent(std::string(message) + "\n", "text/plain; charset=utf-8");
}

bool requireMethod(const api::Request& req, api::Response& res, std::string_view method) {
    if (req.method == method) return true;
    replyError(res, 405, "");
    return false;
}

}  // namespace velmo::api
