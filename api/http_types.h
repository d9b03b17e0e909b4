#pragma once
// The request and reply that handlers of the local control API see. They sit beside the HTTP
// client so that every subsystem can answer its routes without depending on the server; the
// server library stays behind api/api_server.cpp.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/json.h"

namespace velmo::api {

// Header names compare without regard to letter case.
struct HeaderNameLess {
    bool operator()(std::string_view a, std::string_view b) const;
    using is_transparent = void;
};
using Headers = std::multimap<std::string, std::string, HeaderNameLess>;

struct Request {
    std::string method;                              // "GET", "POST", ...
    std::string path;                                // without the query
    std::multimap<std::string, std::string> params;  // decoded query parameters
    Headers headers;
    std::string body;  // already de-chunked, at most 1 MiB

    bool hasHeader(std::string_view name) const { return headers.find(name) != headers.end(); }
    // First value of that header, or empty.
    std::string header(std::string_view name) const;
    bool hasParam(std::string_view name) const { return params.find(std::string(name)) != params.end(); }
    // First value of that query parameter, or empty.
    std::string param(std::string_view name) const;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // A body that outlives every reply (the embedded page), sent as it is instead of `body`:
    // however many connections ask for it at once, it is held once.
    std::string_view lastingBody;
    // Runs on a handler thread once this reply has been written to the socket (or the write
    // failed: the caller is gone), for example to end the process only after the caller got its
    // answer.
    std::function<void()> afterReply;

    // Sets the body and its Content-Type (none when `contentType` is empty).
    void setContent(std::string content, std::string_view contentType);
    // The same for a body that lives as long as the process; `body` is left empty.
    void setLastingContent(std::string_view content, std::string_view contentType);
    // The body as it goes out: `lastingBody` when set, else `body`.
    std::string_view sentBody() const { return lastingBody.empty() ? std::string_view(body) : lastingBody; }
    // Replaces every header of that name.
    void setHeader(std::string_view name, std::string_view value);
    std::string header(std::string_view name) const;
};

}  // namespace velmo::api
