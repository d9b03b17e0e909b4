/*
 * Fills in a response as JSON, as an empty body or as a plain-text error, and checks a request's
 * method.
 */
#include "api/http_reply.h"

#include <string>

namespace velmo::api {

void replyJson(httplib::Response& res, const JsonMap& body, int status) {
    res.status = status;
    res.set_content(toJsonReply(body), "application/json");
}

void replyJson(httplib::Response& res, const JsonRecord& body, int status) {
    res.status = status;
    res.set_content(toJsonReply(body), "application/json");
}

void replyEmpty(httplib::Response& res, int status) {
    res.status = status;
    res.body.clear();
}

void replyError(httplib::Response& res, int status, std::string_view message) {
    res.status = status;
    // A length left from an earlier body would not match the text set below.
    res.headers.erase("Content-Length");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

// On false the 405 reply is already filled in, its body a lone newline, so the caller just
// returns.
bool requireMethod(const httplib::Request& req, httplib::Response& res, std::string_view method) {
    if (req.method == method) return true;
    replyError(res, 405, "");
    return false;
}

}  // namespace velmo::api
