#pragma once
// A plain TCP client for HTTP tests: it writes bytes exactly as given (malformed, duplicated,
// smuggled) and reads replies within a time limit, so that a server that stalls fails the test
// instead of hanging it.

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velmo::testing {

// A reply as it came off the wire.
struct RawReply {
    int status = 0;
    std::string head;  // status line and header fields, each ending in CRLF
    std::string body;
    // The value of the first header field of that name (as the server spelled it), or empty.
    std::string header(const std::string& name) const;
};

// The bytes of a request with the run's token in X-Velmo-Token (none when `token` is empty): the
// request line, Host for `port`, the token, `extra` header lines (each ending in CRLF), a blank
// line and `body` as given (no Content-Length is added).
std::string rawRequest(const std::string& method, const std::string& target, int port, const std::string& token,
                       const std::string& extra = "", const std::string& body = "");

class RawClient {
public:
    explicit RawClient(int port);

    void send(const std::string& bytes);
    // Sends while the following reads go on, for bodies larger than the socket buffers.
    void sendWhileReading(std::string bytes);

    // The next reply (no body read when `head`), or nullopt when the connection ended first or
    // nothing came within `limit`.
    std::optional<RawReply> read(std::chrono::milliseconds limit = std::chrono::seconds(10), bool head = false);
    // Reads until the server ends the connection; false when it is still open after `limit`.
    bool closedByServer(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Everything read so far and not yet taken by read().
    const std::string& unread() const { return pending_; }

private:
    bool fill(std::chrono::milliseconds limit);

    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket socket_{ioc_};
    std::array<char, 16384> chunk_{};
    std::string pending_;
    std::string background_;
    bool closed_ = false;
};

}  // namespace velmo::testing
