#pragma once
// Stand-ins for the public addresses that probes and diagnostics reach, on loopback:
//  - LoopbackServer: an HTTP server whose routes the test writes, counting requests per path;
//  - SilentListener: a TCP port that takes connections and never answers a byte;
//  - closedLoopbackPort: a port on 127.0.0.1 that nothing listens on (connects are refused).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

namespace velmo::testing {

class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();  // stops serving and joins
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Add routes here, then start().
    httplib::Server& server() { return *server_; }
    void start();

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path = "/") const;
    // Requests seen for `path` (the request target as received, query left out).
    int hits(const std::string& path) const;
    int totalHits() const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;  // guards hits_
    std::map<std::string, int> hits_;
};

class SilentListener {
public:
    SilentListener();  // throws std::runtime_error when no port can be bound
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const;

private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback port that refuses connections (it was bound once and released).
int closedLoopbackPort();

}  // namespace velmo::testing
