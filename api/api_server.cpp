#include "api/api_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/http_reply.h"
#include "common/json.h"

namespace velmo::api {
namespace {

constexpr size_t kMaxBody = 1 << 20;  // larger request bodies get 413
constexpr size_t kWorkers = 32;       // keep-alive connections each hold a worker

thread_local std::function<void()> tlsAfterReply;

// Checks whether 127.0.0.1:port can be bound, the way the server binds it, and describes why
// not. The server's own bind follows at once.
std::string bindProblem(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string problem;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        problem = std::string("bind: ") + std::strerror(errno);
    else if (::listen(fd, 1) != 0)
        problem = std::string("listen: ") + std::strerror(errno);
    ::close(fd);
    return problem;
}

Request toRequest(const httplib::Request& in) {
    Request out;
    out.method = in.method;
    out.path = in.path;
    out.body = in.body;
    for (const auto& [k, v] : in.headers) out.headers.emplace(k, v);
    for (const auto& [k, v] : in.params) out.params.emplace(k, v);
    return out;
}

void toLibrary(const Response& in, httplib::Response& out) {
    out.status = in.status;
    std::string type;
    for (const auto& [k, v] : in.headers) {
        if (equalsIgnoreCase(k, "Content-Type"))
            type = v;
        else
            out.set_header(k, v);
    }
    out.set_content(in.body, type);
    if (type.empty() && in.body.empty()) out.headers.erase("Content-Type");
}

}  // namespace

Handler byMethod(Handler get, Handler post) {
    return [get = std::move(get), post = std::move(post)](const Request& req, Response& res) {
        if (req.method == "GET") return get(req, res);
        if (req.method == "POST") return post(req, res);
        replyError(res, 405, "");
    };
}

void runAfterReply(std::function<void()> action) { tlsAfterReply = std::move(action); }

ApiServer::ApiServer(std::vector<Route> routes) : routes_(std::move(routes)), server_(std::make_unique<httplib::Server>()) {
    for (size_t i = 0; i < routes_.size(); ++i) index_.emplace(routes_[i].path, i);
    server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server_->set_payload_max_length(kMaxBody);
    // SO_REUSEADDR and not the library's default SO_REUSEPORT: a restart can take the port over
    // its closed connections at once, but no other program can listen on it beside us.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_->set_pre_routing_handler([this](const httplib::Request& libReq, httplib::Response& libRes) {
        // An action left by a reply that never got written still runs, once.
        if (auto pending = std::exchange(tlsAfterReply, nullptr)) pending();
        Response res;
        if (!refuse(toRequest(libReq), res)) return httplib::Server::HandlerResponse::Unhandled;
        toLibrary(res, libRes);
        return httplib::Server::HandlerResponse::Handled;
    });
    // The server's log hook runs after the reply has been written to the socket.
    server_->set_logger([](const httplib::Request&, const httplib::Response&) {
        if (auto action = std::exchange(tlsAfterReply, nullptr)) action();
    });
    auto all = [this](const httplib::Request& libReq, httplib::Response& libRes) {
        Response res;
        dispatch(toRequest(libReq), res);
        toLibrary(res, libRes);
    };
    server_->Get(".*", all);
    server_->Post(".*", all);
    server_->Put(".*", all);
    server_->Patch(".*", all);
    server_->Delete(".*", all);
    server_->Options(".*", all);
}

ApiServer::~ApiServer() { stop(); }

Result<std::string> ApiServer::bind(int first, int last, const std::function<void(int, const std::string&)>& busy) {
    for (int port = first; port <= last; ++port) {
        std::string problem = bindProblem(port);
        if (problem.empty() && !server_->bind_to_port("127.0.0.1", port)) problem = "bind: address in use";
        if (problem.empty()) {
            port_ = port;
            return address();
        }
        if (busy) busy(port, "listen tcp 127.0.0.1:" + std::to_string(port) + ": " + problem);
    }
    return Error{"no free port in " + std::to_string(first) + "-" + std::to_string(last)};
}

Result<std::string> ApiServer::bindAnyPort() {
    int port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) return Error{"cannot bind a loopback port"};
    port_ = port;
    return address();
}

void ApiServer::start() {
    thread_ = std::jthread([this] { server_->listen_after_bind(); });
}

void ApiServer::stop() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

void ApiServer::dispatch(const Request& req, Response& res) {
    auto it = index_.find(req.path);
    const Route& route = routes_[it == index_.end() ? 0 : it->second];
    route.handler(req, res);
}

bool ApiServer::refuse(const Request& req, Response& res) const {
    // Only our own names for this listener: a page of another site that rebinds its name to
    // 127.0.0.1 still sends its own Host and is turned away.
    const std::string portText = std::to_string(port_);
    const std::string host = req.header("Host");
    const bool hostOk = host == "127.0.0.1:" + portText ||
                        (host.size() == 10 + portText.size() && equalsIgnoreCase(host.substr(0, 10), "localhost:") &&
                         host.substr(10) == portText);
    if (!hostOk) {
        replyError(res, 403, "forbidden");
        return true;
    }
    if (req.method == "GET" || req.method == "HEAD") return false;
    // Requests that change something come only from our own page or from no page at all.
    if (req.hasHeader("Sec-Fetch-Site")) {
        const std::string site = req.header("Sec-Fetch-Site");
        if (site != "same-origin" && site != "none") {
            replyError(res, 403, "forbidden");
            return true;
        }
    }
    if (req.hasHeader("Origin")) {
        const std::string origin = req.header("Origin");
        if (origin != "http://127.0.0.1:" + portText && origin != "http://localhost:" + portText) {
            replyError(res, 403, "forbidden");
            return true;
        }
    }
    return false;
}

}  // namespace velmo::api
