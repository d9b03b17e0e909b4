#include "tests/doubles/loopback_targets.h"

#include <netinet/in.h>
#include <chrono>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace velmo::testing {

namespace {

// The zeroed address leaves the port at 0, so the system chooses one and getsockname() writes it
// back into addr. A backlog of 0 skips listen(). The caller owns the returned descriptor.
int bindLoopback(int backlog, int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (backlog > 0 && ::listen(fd, backlog) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind a loopback port");
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(mutex_);
        ++hits_[req.path];
        // Unhandled passes the request on to the routes, so counting changes no answer.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
}

LoopbackServer::~LoopbackServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

void LoopbackServer::start() {
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string LoopbackServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int LoopbackServer::hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

int LoopbackServer::totalHits() const {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [path, n] : hits_) total += n;
    return total;
}

SilentListener::SilentListener() { fd_ = bindLoopback(64, &port_); }

SilentListener::~SilentListener() { ::close(fd_); }

std::string SilentListener::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int closedLoopbackPort() {
    int port = 0;
    int fd = bindLoopback(0, &port);
    ::close(fd);
    return port;
}

}  // namespace velmo::testing
