#include "tunnel/inbound_hold.h"

#include <array>
#include <chrono>

#include <boost/asio.hpp>

namespace velmo::tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kBlockedReply =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 17\r\n"
    "Connection: close\r\n"
    "\r\n"
    "blocked by VELMO\n";

// A proxy request for a plain http address starts with a method and "http://"; a CONNECT, a
// SOCKS greeting or anything else gets no reply.
bool plainHttpRequest(std::string_view head) {
    const std::size_t space = head.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 16) return false;
    const std::string_view method = head.substr(0, space);
    if (method == "CONNECT") return false;
    for (char c : method)
        if (c < 'A' || c > 'Z') return false;
    return head.substr(space + 1).starts_with("http://");
}

// One accepted connection: reads what arrives first (briefly), answers a plain HTTP request,
// then closes.
class Visitor : public std::enable_shared_from_this<Visitor> {
public:
    explicit Visitor(tcp::socket socket) : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

    void start() {
        timer_.expires_after(std::chrono::seconds(2));
        timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->close();
        });
        socket_.async_read_some(
            asio::buffer(head_), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                self->timer_.cancel();
                if (ec || !plainHttpRequest(std::string_view(self->head_.data(), n))) return self->close();
                asio::async_write(self->socket_, asio::buffer(kBlockedReply),
                                  [self](boost::system::error_code, std::size_t) { self->close(); });
            });
    }

private:
    void close() {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    std::array<char, 64> head_{};
};

}  // namespace

struct InboundHold::Listener {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;

    void acceptNext() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            if (!ec) std::make_shared<Visitor>(std::move(socket))->start();
            acceptNext();
        });
    }
};

InboundHold::InboundHold(std::string host, unsigned short port) : host_(std::move(host)), port_(port) {}

InboundHold::~InboundHold() { release(); }

Status InboundHold::hold() {
    std::lock_guard lock(mutex_);
    if (listener_) return {};
    auto listener = std::make_unique<Listener>();
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host_, ec);
    if (ec) return Error{"hold " + host_ + ": " + ec.message()};
    const tcp::endpoint endpoint(address, port_);
    listener->acceptor.open(endpoint.protocol(), ec);
#ifndef _WIN32
    // The dead engine's last connections may linger in TIME_WAIT on the port; on POSIX address
    // reuse lets the bind through them and still lets no second listener bind beside ours. On
    // Windows it would let another program bind the same port, so there it stays off.
    if (!ec) listener->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (!ec) listener->acceptor.bind(endpoint, ec);
    if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error{"hold " + host_ + ":" + std::to_string(port_) + ": " + ec.message()};
    listener->acceptNext();
    Listener* raw = listener.get();
    try {
        listener->thread = std::thread([raw] { raw->io.run(); });
    } catch (const std::system_error& e) {
        return Error{std::string("hold: ") + e.what()};
    }
    listener_ = std::move(listener);
    return {};
}

void InboundHold::release() {
    std::unique_ptr<Listener> listener;
    {
        std::lock_guard lock(mutex_);
        listener = std::move(listener_);
    }
    if (!listener) return;
    // Closed on its own thread; stopping the loop drops every visitor with it.
    asio::post(listener->io, [raw = listener.get()] {
        boost::system::error_code ignored;
        raw->acceptor.close(ignored);
        raw->io.stop();
    });
    listener->thread.join();
}

bool InboundHold::held() const {
    std::lock_guard lock(mutex_);
    return listener_ != nullptr;
}

}  // namespace velmo::tunnel
