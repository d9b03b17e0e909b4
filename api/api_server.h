#pragma once
// The loopback HTTP server of the local control API.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <httplib.h>

#include "api/http_types.h"
#include "common/result.h"

namespace velmo::api {

using Handler = std::function<void(const Request&, Response&)>;

struct Route {
    std::string path;  // matched exactly, without the query
    Handler handler;
};

// GET to one handler, POST to the other, every other method (HEAD too) 405.
Handler byMethod(Handler get, Handler post);

// Runs `action` on the worker thread once the current request's reply has been written to the
// socket (for example: end the process only after the caller got its answer). Call it from a
// handler.
void runAfterReply(std::function<void()> action);

class ApiServer {
public:
    // routes[0] serves every path that matches no entry.
    explicit ApiServer(std::vector<Route> routes);
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    // Binds 127.0.0.1 on the first free port of first..last, reporting each busy port through
    // `busy(port, reason)`. Returns the listen address "127.0.0.1:<port>".
    Result<std::string> bind(int first, int last, const std::function<void(int, const std::string&)>& busy = {});
    // Binds 127.0.0.1 on a port the system picks (tests).
    Result<std::string> bindAnyPort();
    // Serves on a background thread until stop() or destruction.
    void start();
    void stop();

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    void dispatch(const Request& req, Response& res);
    bool refuse(const Request& req, Response& res) const;

    std::vector<Route> routes_;
    std::unordered_map<std::string, size_t> index_;
    std::unique_ptr<httplib::Server> server_;
    std::jthread thread_;
    int port_ = 0;
};

}  // namespace velmo::api
