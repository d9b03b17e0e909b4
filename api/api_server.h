#pragma once
// The loopback HTTP server of the local control API.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/api_token.h"
#include "api/http_types.h"
#include "api/request_gate.h"
#include "common/result.h"

namespace velmo::api {

using Handler = std::function<void(const Request&, Response&)>;

// Where a route's handler runs.
enum class Runs {
    OnPool,       // on a handler thread, so that a slow handler never holds up other requests
    ReadsInline,  // GET and HEAD on the I/O thread, straight after the request is read; other
                  // methods on a handler thread. Only for reads that never wait: no file, no
                  // network, no lock that anything holds for long.
};

struct Route {
    std::string path;  // matched exactly, without the query
    Handler handler;
    Access access = Access::Token;
    Runs runs = Runs::OnPool;
};

// GET to one handler, POST to the other, every other method (HEAD too) 405.
Handler byMethod(Handler get, Handler post);

// How long the server waits for a client. A connection that overruns one is closed.
struct ServerLimits {
    std::chrono::milliseconds idle{60'000};    // for the first byte of the next request
    std::chrono::milliseconds header{10'000};  // from that byte to the end of the request header
    std::chrono::milliseconds body{10'000};    // for the whole request body
    std::chrono::milliseconds write{10'000};   // for the whole reply
    // From the connection's accept to the end of its first request's header: anybody on the
    // machine may connect, and a connection that never gets to a request must not hold its
    // place (and its descriptor) for the idle limit.
    std::chrono::milliseconds first{5'000};
    unsigned loops = 0;  // event loops; 0: one per usable processor but one, up to 4
    // Connections at once, in all; past it a new one is closed at once. Keep it well under the
    // process's descriptor limit.
    unsigned maxConnections = 2048;
    // Connections that have not carried this run's token yet, from one client address and in
    // all. Past either, the oldest of them is closed to make room for the new one.
    unsigned maxUnprovenPerAddress = 256;
    unsigned maxUnproven = 512;
    // Handler threads at most, and requests waiting for one; past both a request gets 503.
    unsigned handlerThreads = 64;
    unsigned handlerQueue = 256;
};

class ApiServer {
public:
    // routes[0] serves every path that matches no entry. With a `token`, each route's access
    // rule applies; without one, every route is open.
    explicit ApiServer(std::vector<Route> routes, ServerLimits limits = {}, std::optional<ApiToken> token = {});
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    // Binds 127.0.0.1 on the first free port of first..last, reporting each busy port through
    // `busy(port, reason)`. Returns the listen address "127.0.0.1:<port>".
    Result<std::string> bind(int first, int last, const std::function<void(int, const std::string&)>& busy = {});
    // Binds 127.0.0.1 on a port the system picks (tests).
    Result<std::string> bindAnyPort();
    // Serves on background threads until stop() or destruction.
    void start();
    // Stops serving, waits for the handlers that run and closes every connection. Safe at any
    // time (also right after start()), but never from a handler.
    void stop();

    // Requests read and waiting for a handler thread (none before start() or after stop()).
    size_t waitingRequests() const;

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    class Engine;

    Result<std::string> listenOn(int port);
    const Route& routeFor(const std::string& path) const;
    void dispatch(const Request& req, Response& res) const;
    bool answersInline(const Request& req) const;

    std::vector<Route> routes_;
    std::unordered_map<std::string, size_t> index_;
    std::optional<ApiToken> token_;
    std::unique_ptr<Engine> engine_;
    int port_ = 0;
};

}  // namespace velmo::api
