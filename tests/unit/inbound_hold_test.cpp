/*
 * Takes a free loopback port, has an InboundHold listen on it, and plays clients against it before
 * letting it go. A plain HTTP proxy request, with a full URL in its first line, is answered 503
 * and closed; a CONNECT, a SOCKS5 greeting, an ordinary request and a silent client are closed
 * without a reply. Bind attempts before and after release() show whether the port is taken.
 */
#include "tunnel/inbound_hold.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "tests/doubles/raw_http.h"

namespace velmo::tunnel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A loopback port nobody holds right now.
unsigned short freePort() {
    // Port 0 lets the system choose; the probe closes on return, which leaves the number free for
    // the hold to bind.
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

// Whether another listener can bind the port now.
bool bindable(unsigned short port) {
    asio::io_context io;
    tcp::acceptor other(io);
    boost::system::error_code ec;
    other.open(tcp::v4(), ec);
    // Lets the bind pass over connections in TIME_WAIT, such as those of clients just closed,
    // though on Linux not over a listening socket.
    other.set_option(asio::socket_base::reuse_address(true), ec);
    other.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
}

TEST(InboundHold, HoldsThePortAnswersPlainHttpAndClosesTheRest) {
    const unsigned short port = freePort();
    InboundHold hold("127.0.0.1", port);
    ASSERT_TRUE(hold.hold());
    ASSERT_TRUE(hold.hold());  // holding already
    EXPECT_TRUE(hold.held());
    EXPECT_FALSE(bindable(port)) << "nobody else may listen on the held port";
    InboundHold second("127.0.0.1", port);
    EXPECT_FALSE(second.hold());

    {
        testing::RawClient c(port);
        c.send("GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\nCookie: session=secret\r\n\r\n");
        auto reply = c.read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 503);
        EXPECT_EQ(reply->body, "blocked by VELMO\n");
        EXPECT_TRUE(c.closedByServer());
    }
    const std::string others[] = {
        "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
        std::string("\x05\x01\x00", 3),               // a SOCKS5 greeting
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",  // not a proxy request
    };
    for (const std::string& bytes : others) {
        testing::RawClient c(port);
        c.send(bytes);
        EXPECT_FALSE(c.read(std::chrono::seconds(3))) << bytes;
        EXPECT_TRUE(c.closedByServer());
    }
    {
        testing::RawClient silent(port);  // says nothing: closed after a short while
        EXPECT_TRUE(silent.closedByServer(std::chrono::seconds(10)));
    }

    hold.release();
    EXPECT_FALSE(hold.held());
    EXPECT_TRUE(bindable(port)) << "released, the port is free for the engine at once";
    hold.release();  // twice is harmless
}

}  // namespace
}  // namespace velmo::tunnel
