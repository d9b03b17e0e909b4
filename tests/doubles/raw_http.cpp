#include "tests/doubles/raw_http.h"

#include <boost/asio/write.hpp>

namespace velmo::testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

std::string RawReply::header(const std::string& name) const {
    // The leading CRLF anchors the match to the start of a field, so "Length" does not match
    // inside "Content-Length". The comparison is case-sensitive.
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return {};
    const size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

std::string rawRequest(const std::string& method, const std::string& target, int port, const std::string& token,
                       const std::string& extra, const std::string& body) {
    std::string bytes = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!token.empty()) bytes += "X-Velmo-Token: " + token + "\r\n";
    return bytes + extra + "\r\n" + body;
}

RawClient::RawClient(int port) {
    socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
}

void RawClient::send(const std::string& bytes) {
    error_code ignored;  // a server that closed early is the tests' business, not an exception
    net::write(socket_, net::buffer(bytes), ignored);
}

void RawClient::sendWhileReading(std::string bytes) {
    background_ = std::move(bytes);
    // The buffer only points into background_, so those bytes must stay unchanged until the write
    // ends.
    net::async_write(socket_, net::buffer(background_), [](error_code, size_t) {});
}

std::optional<RawReply> RawClient::read(std::chrono::milliseconds limit, bool head) {
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(limit)) return std::nullopt;
    RawReply reply;
    // Keeps the last field's CRLF, which header() needs to find the end of a value: with the
    // separator at 40, head takes 42 bytes and 44 are erased.
    reply.head = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);
    if (reply.head.size() < 12 || reply.head.compare(0, 5, "HTTP/") != 0) return std::nullopt;
    reply.status = std::stoi(reply.head.substr(9, 3));
    const std::string length = reply.header("Content-Length");
    // A reply to HEAD may announce a length without sending a body, so waiting for one would time
    // out.
    const size_t size = head || length.empty() ? 0 : std::stoul(length);
    while (pending_.size() < size)
        if (!fill(limit)) return std::nullopt;
    reply.body = pending_.substr(0, size);
    pending_.erase(0, size);
    return reply;
}

bool RawClient::closedByServer(std::chrono::milliseconds limit) {
    while (fill(limit)) {}
    return closed_;
}

bool RawClient::fill(std::chrono::milliseconds limit) {
    if (closed_) return false;
    bool done = false;
    bool got = false;
    // The handler writes to this call's locals, so fill() must not return before it has run, even
    // after a cancel.
    socket_.async_read_some(net::buffer(chunk_), [&](error_code ec, size_t n) {
        pending_.append(chunk_.data(), n);
        if (ec && ec != net::error::operation_aborted) closed_ = true;
        got = !ec;
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ioc_.restart();
    while (!done && ioc_.run_one_until(deadline)) {}
    if (!done) {  // nothing in time: give the read up
        error_code ignored;
        socket_.cancel(ignored);
        ioc_.restart();
        while (!done && ioc_.run_one()) {}
    }
    return got;
}

}  // namespace velmo::testing
