#pragma once
// The reply conventions every handler of the local control API shares.

#include <string_view>

#include "api/http_types.h"

#include "common/json.h"

namespace velmo::api {

// 200 (or `status`) with Content-Type "application/json" and one JSON text plus a line feed.
void replyJson(api::Response& res, const JsonMap& body, int status = 200);
void replyJson(api::Response& res, const JsonRecord& body, int status = 200);

// An acknowledgement: the status, an empty body, no Content-Type.
void replyEmpty(api::Response& res, int status = 200);

// An error: the status, text/plain, nosniff, and the message plus a line feed.
void replyError(api::Response& res, int status, std::string_view message);

// Guard clause: answers 405 (empty message) and returns false unless the method is `method`.
bool requireMethod(const api::Request& req, api::Response& res, std::string_view method);

}  // namespace velmo::api
