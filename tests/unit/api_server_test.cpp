// The local control API's server over raw loopback sockets: framing, limits, refusals, keep-alive,
// deadlines and handlers that take their time.

#include "api/api_server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/http_reply.h"
#include "tests/doubles/eventually.h"
#include "tests/doubles/raw_http.h"

namespace velmo::api {
namespace {

using testing::eventually;
using ::testing::HasSubstr;
using testing::RawClient;
using namespace std::chrono_literals;

// A gate that handlers wait at until the test opens it.
class Gate {
public:
    // The arrival is counted and announced before waiting, so a test blocked in waitForEntered
    // learns that the handler is running. Waiting releases the mutex, which lets further handlers
    // enter. Once the gate is open, later callers pass straight through.
    void enterAndWait() {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    // Returns false after 20 seconds instead of hanging when too few handlers arrive. The test is
    // "at least", so extra arrivals do no harm.
    bool waitForEntered(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return entered_ >= count; });
    }
    int entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    // There is no way to shut the gate again, and opening it twice changes nothing. TearDown
    // relies on that after a test has already opened it.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        // Handlers and the test wait on the same condition variable for different things, so all
        // are woken and each checks its own condition.
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Counts arrivals and is never lowered, so it does not tell how many handlers are still
    // inside.
    int entered_ = 0;
    bool open_ = false;
};

// Runs a real ApiServer on a port picked at bind time, with small routes whose effects can be
// counted. Tests that need other limits call start() again, which replaces the server made in
// SetUp.
class Server : public ::testing::Test {
protected:
    void SetUp() override { start({}); }
    void TearDown() override {
        // A handler still held in /slow has to be let go before the server is torn down, also when
        // a failed assertion ended the test early.
        gate.open();
        // The server is declared before the counters and the gate, so by default it would be
        // destroyed after them. Its handlers use those members through this, which is why it is
        // dropped here by hand.
        server.reset();
    }

    // Limits left out of the argument keep their defaults. Port and host change with each call, so
    // clients and request strings made before it belong to the old server. A failed ASSERT leaves
    // this function but not the test that called it.
    void start(ServerLimits limits) {
        server.reset();
        server = std::make_unique<ApiServer>(routes(), limits);
        auto bound = server->bindAnyPort();
        ASSERT_TRUE(bound) << bound.error();
        server->start();
        port = server->port();
        // Holds the port as well and ends in CRLF, so it can be put straight into a hand-written
        // request.
        host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    }

    std::vector<Route> routes() {
        return {
            {"/", [](const Request&, Response& res) { res.setContent("page", "text/html; charset=utf-8"); }},
            {"/api/status", [](const Request&, Response& res) { res.setContent("{}\n", "application/json"); }},
            {"/echo",
             [this](const Request& req, Response& res) {
                 // Counted in /echo and /api/shutdown and nowhere else. Tests aim the requests
                 // that must not be served at these two, so that zero hits proves no handler ran.
                 ++hits;
                 res.setContent(
                     req.method + " " + std::to_string(req.body.size()) + " " + req.body + "|" + req.param("q"),
                     "text/plain");
             }},
            {"/api/shutdown",
             [this](const Request&, Response& res) {
                 ++hits;
                 replyEmpty(res);
                 // Set from the callback and not from the handler, so a test can tell that the
                 // work left for after the reply was done.
                 res.afterReply = [this] { afterReply = true; };
             }},
            {"/inject",
             [](const Request&, Response& res) {
                 // Each of these would damage the reply in its own way: CRLF starts a new header,
                 // a lone line feed or a NUL breaks the line, and a blank does not belong in a
                 // name. A length of 1000 for a two-byte body would leave the client waiting for
                 // 998 more bytes.
                 res.setHeader("X-Split", "a\r\nSet-Cookie: taken=1");
                 res.setHeader("X-Line", "a\nb");
                 // The length is given because the string would otherwise end at the NUL.
                 res.setHeader("X-Nul", std::string("a\0b", 3));
                 res.setHeader("Bad Name", "1");
                 res.setHeader("Content-Length", "1000");
                 res.setHeader("Connection", "close");
                 res.setHeader("X-Fine", "yes");
                 res.setContent("ok", "text/plain");
             }},
            {"/slow",
             [this](const Request&, Response& res) {
                 // Keeps the handler busy until the test opens the gate, which makes "slow" a
                 // matter of order and not of sleeping.
                 gate.enterAndWait();
                 replyEmpty(res);
             }},
        };
    }

    // A request with our own Host and the given extra header lines (each ending in CRLF).
    std::string request(const std::string& method, const std::string& path, const std::string& extra = "",
                        const std::string& body = "") {
        // Adds no framing of its own: a caller that passes a body must also pass Content-Length or
        // Transfer-Encoding in extra. Without either, the server takes the body for the start of
        // the next request.
        return method + " " + path + " HTTP/1.1\r\n" + host + extra + "\r\n" + body;
    }

    std::unique_ptr<ApiServer> server;
    int port = 0;
    std::string host;
    // Atomic because handlers change it on the server's threads while the test reads it.
    std::atomic<int> hits{0};
    std::atomic<bool> afterReply{false};
    Gate gate;
};

TEST_F(Server, KeepAliveServesManyRequestsOnOneConnection) {
    RawClient c(port);
    for (int i = 0; i < 20; ++i) {
        c.send(request("GET", "/api/status"));
        auto reply = c.read();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "{}\n");
        // HTTP/1.1 connections stay open by default, so nothing needs to be announced.
        EXPECT_EQ(reply->header("Connection"), "");
    }
    // Two requests sent at once are answered in order.
    c.send(request("POST", "/echo", "Content-Length: 1\r\n", "a") + request("GET", "/echo?q=x%20y+z"));
    auto first = c.read();
    auto second = c.read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "POST 1 a|");
    // Both %20 and + are decoded to a blank in the query. The first reply ends in a bare "|"
    // because its request had no q.
    EXPECT_EQ(second->body, "GET 0 |x y z");
}

TEST_F(Server, HeadRepliesCarryTheLengthButNoBody) {
    RawClient c(port);
    c.send(request("HEAD", "/api/status"));
    // The flag tells the reader that no body follows. The announced 3 bytes, "{}" and a line
    // break, would otherwise be waited for.
    auto head = c.read(10s, true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Length"), "3");
    c.send(request("GET", "/api/status"));
    auto next = c.read();
    ASSERT_TRUE(next);
    // A body sent by mistake after the HEAD reply would show up here, in front of the next one.
    EXPECT_EQ(next->body, "{}\n");
}

// A reply is framed for its own request alone: an error reply that follows a HEAD on the same
// connection carries the body its length announces.
TEST_F(Server, AnErrorReplyAfterAHeadCarriesItsBody) {
    struct Case {
        std::string bytes;
        int status;
        std::string body;
    };
    // These are turned down for different reasons: size of the header, an unreadable request line,
    // announced size of the body, and a foreign Host. The 413 is due from the header alone, since
    // none of the 2000000 bytes is sent.
    const Case cases[] = {
        {"GET /api/status HTTP/1.1\r\n" + host + "X-Pad: " + std::string(20000, 'a') + "\r\n\r\n", 431,
         "request header too large\n"},
        {"hello there\r\n\r\n", 400, "bad request\n"},
        {"POST /echo HTTP/1.1\r\n" + host + "Content-Length: 2000000\r\n\r\n", 413, "request body too large\n"},
        {"POST /echo HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 0\r\n\r\n", 403, "forbidden\n"},
    };
    for (const Case& c : cases) {
        RawClient client(port);
        client.send(request("HEAD", "/api/status"));
        auto head = client.read(10s, true);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, 200);
        EXPECT_EQ(head->header("Content-Length"), "3");
        client.send(c.bytes);
        auto reply = client.read();
        ASSERT_TRUE(reply) << c.status;
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->header("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(reply->body, c.body);
        EXPECT_TRUE(client.closedByServer());
        // Nothing may follow the announced length, or the length and the body disagree.
        EXPECT_EQ(client.unread(), "");
    }
}

TEST_F(Server, PostWithoutLengthHasAnEmptyBodyAndIsAnsweredAtOnce) {
    RawClient c(port);
    c.send(request("POST", "/echo"));
    auto reply = c.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // In a request, no length means no body. A server that waited for one would keep the client
    // hanging until a time limit.
    EXPECT_EQ(reply->body, "POST 0 |");
    c.send(request("POST", "/api/shutdown"));
    reply = c.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // The callback runs after the reply has gone out, so the client may be here first. Up to 500
    // waits of 10 ms allow it five seconds.
    for (int i = 0; i < 500 && !afterReply; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(afterReply);
}

TEST_F(Server, ExpectContinueGetsTheGoAheadBeforeTheBody) {
    RawClient c(port);
    c.send(request("POST", "/echo", "Content-Length: 2\r\nExpect: 100-continue\r\n"));
    // The body is held back until this interim reply arrives. A server that waited for the body
    // first would leave both sides waiting.
    auto go = c.read();
    ASSERT_TRUE(go);
    EXPECT_EQ(go->status, 100);
    c.send("hi");
    auto reply = c.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "POST 2 hi|");
}

TEST_F(Server, CrossSiteRequestsAreRefusedWhateverTheMethod) {
    struct Case {
        const char* method;
        const char* path;
        const char* headers;
        int status;
    };
    // Browsers set the Sec-Fetch headers themselves, so a page's script cannot fake them.
    // "same-site" is refused too, because a page from another port of the same host counts as
    // such. The navigation exception covers the page at "/" but not the API. The extra Host line
    // joins the one request() adds, which makes it a malformed request (400) and not a foreign one
    // (403).
    const Case cases[] = {
        // <img src=".../api/shutdown"> on another site
        {"GET", "/api/shutdown", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n",
         403},
        {"HEAD", "/api/shutdown", "Sec-Fetch-Site: cross-site\r\n", 403},
        {"GET", "/api/shutdown", "Sec-Fetch-Site: same-site\r\n", 403},
        {"POST", "/api/shutdown", "Sec-Fetch-Site: cross-site\r\nContent-Length: 0\r\n", 403},
        {"GET", "/api/status", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n", 403},
        {"POST", "/api/shutdown", "Origin: https://evil.example\r\n", 403},
        {"GET", "/api/shutdown", "Host: evil.example\r\n", 400},  // a second Host
        // a link to the page from elsewhere opens it
        {"GET", "/", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n", 200},
        {"GET", "/api/status", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n", 200},
        {"GET", "/api/status", "Sec-Fetch-Site: none\r\n", 200},
        {"GET", "/api/status", "", 200},
    };
    for (const Case& c : cases) {
        RawClient client(port);
        client.send(request(c.method, c.path, c.headers));
        // Even a refusal to a HEAD request comes without a body, so the reader must be told.
        auto reply = client.read(10s, std::string(c.method) == "HEAD");
        ASSERT_TRUE(reply) << c.method << " " << c.path << " " << c.headers;
        EXPECT_EQ(reply->status, c.status) << c.method << " " << c.path << " " << c.headers;
    }
    // The cases that are let through go to "/" and /api/status, which do not count, so a hit could
    // only come from a refused shutdown.
    EXPECT_EQ(hits, 0);
    EXPECT_FALSE(afterReply);
    // A second copy's shutdown request carries no such header and still gets through.
    RawClient client(port);
    client.send(request("POST", "/api/shutdown", "Content-Length: 0\r\n"));
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(hits, 1);
}

TEST_F(Server, MalformedOrRefusedRequestsGetAnErrorReplyAndTheConnectionCloses) {
    struct Case {
        std::string bytes;
        int status;
        std::string body;
    };
    const std::string echo = "POST /echo HTTP/1.1\r\n";
    // Two Content-Length lines are refused even when they agree, and so are a length and chunked
    // coding together, in either order. Two readers could otherwise disagree about where the body
    // ends and the next request begins. Of the transfer codings listed, neither gzip alone nor
    // gzip followed by chunked is taken.
    const Case cases[] = {
        {"TRACE / HTTP/1.1\r\n" + host + "\r\n", 405, "\n"},
        {"BREW /echo HTTP/1.1\r\n" + host + "\r\n", 405, "\n"},
        {"CONNECT 127.0.0.1:1 HTTP/1.1\r\n" + host + "\r\n", 405, "\n"},
        {echo + host + host + "Content-Length: 0\r\n\r\n", 400, "bad request\n"},
        {echo + host + "Content-Length: 1\r\nContent-Length: 1\r\n\r\nx", 400, "bad request\n"},
        {echo + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nxx", 400, "bad request\n"},
        {echo + host + "Content-Length: 1, 1\r\n\r\nx", 400, "bad request\n"},
        {echo + host + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 400,
         "bad request\n"},
        {echo + host + "Transfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n1\r\nx\r\n0\r\n\r\n", 400,
         "bad request\n"},
        {echo + host + "Transfer-Encoding: gzip\r\n\r\n", 400, "bad request\n"},
        {echo + host + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400, "bad request\n"},
        {echo + host + "Content-Encoding: gzip\r\nContent-Length: 1\r\n\r\nx", 415, "content encoding not supported\n"},
        {echo + host + "Content-Length: 2000000\r\n\r\n", 413, "request body too large\n"},
        {echo + host + "X-Pad: " + std::string(20000, 'a') + "\r\n\r\n", 431, "request header too large\n"},
        {"GET http://127.0.0.1/ HTTP/1.1\r\n" + host + "\r\n", 400, "bad request\n"},
        {"GET / HTTP/2.0\r\n" + host + "\r\n", 400, "bad request\n"},
        {"hello there\r\n\r\n", 400, "bad request\n"},
        {"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403, "forbidden\n"},
    };
    for (const Case& c : cases) {
        RawClient client(port);
        // Behind each one a second request that must never be served.
        client.send(c.bytes + request("GET", "/echo"));
        auto reply = client.read();
        ASSERT_TRUE(reply) << c.bytes.substr(0, 80);
        EXPECT_EQ(reply->status, c.status) << c.bytes.substr(0, 80);
        EXPECT_EQ(reply->body, c.body) << c.bytes.substr(0, 80);
        // The error text is marked as plain and not to be sniffed, so a browser will not treat it
        // as a page.
        EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(reply->header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(reply->header("Connection"), "close");
        EXPECT_TRUE(client.closedByServer()) << c.bytes.substr(0, 80);
        // A second reply would be left over here if the request behind the bad one had been
        // answered.
        EXPECT_EQ(client.unread(), "") << c.bytes.substr(0, 80);
    }
    EXPECT_EQ(hits, 0);
}

// What an attacker on the machine may send: headers too large in sum or in one line, chunk sizes
// past the cap or past any number, lengths that are not one plain number, duplicates in another
// letter case, line breaks where none belong. Each is answered, the connection closed, and
// nothing behind it served.
TEST_F(Server, HostileFramingIsAnsweredAndEndsTheConnection) {
    struct Case {
        std::string name;
        std::string bytes;
        int status;
    };
    const std::string echo = "POST /echo HTTP/1.1\r\n";
    // Ends after the blank line, so each case goes on with its first chunk-size line.
    const std::string chunked = echo + host + "Transfer-Encoding: chunked\r\n\r\n";
    std::string manyHeaders;
    // The 400 lines are 58 to 60 bytes long and add up to 23,890 bytes: too much in sum, though no
    // single line is long.
    for (int i = 0; i < 400; ++i) manyHeaders += "X-H" + std::to_string(i) + ": " + std::string(50, 'v') + "\r\n";
    // Chunk sizes are hexadecimal: 100001 is 1,048,577, one byte over the cap, and 80000 plus
    // 80001 comes to the same sum. In both cases the size line is enough for a 413, before the
    // data arrives. A size that does not fit in 64 bits is 400 instead, since it cannot be read as
    // a number at all.
    const Case cases[] = {
        {"many small headers", "GET /api/status HTTP/1.1\r\n" + host + manyHeaders + "\r\n", 431},
        {"a request line past the buffer", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 431},
        {"a header line past the buffer",
         "GET / HTTP/1.1\r\n" + host + "X-Pad: " + std::string(70000, 'a') + "\r\n\r\n", 431},
        {"chunk just over the cap", chunked + "100001\r\n", 413},
        {"chunk of 2^60", chunked + "1000000000000000\r\n", 413},
        {"chunk size past 64 bits", chunked + "1ffffffffffffffff\r\n", 400},
        {"chunk size not hex", chunked + "zz\r\nab\r\n0\r\n\r\n", 400},
        {"chunks adding up past the cap", chunked + "80000\r\n" + std::string(0x80000, 'x') + "\r\n80001\r\n", 413},
        {"negative length", echo + host + "Content-Length: -1\r\n\r\n", 400},
        {"signed length", echo + host + "Content-Length: +1\r\n\r\nx", 400},
        {"hex length", echo + host + "Content-Length: 0x1\r\n\r\nx", 400},
        {"length past any number", echo + host + "Content-Length: 99999999999999999999999\r\n\r\n", 400},
        {"length twice in other cases", echo + host + "Content-Length: 1\r\ncontent-length: 1\r\n\r\nx", 400},
        {"Host twice in other cases", "GET /api/status HTTP/1.1\r\n" + host + "HOST: evil.example\r\n\r\n", 400},
        {"chunked twice", echo + host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400},
        {"a bare CR in a value", "GET /api/status HTTP/1.1\r\n" + host + "X-A: a\rb\r\n\r\n", 400},
        {"a NUL in a value", "GET /api/status HTTP/1.1\r\n" + host + std::string("X-A: a\0b\r\n\r\n", 11), 400},
        {"a space in a name", "GET /api/status HTTP/1.1\r\n" + host + "X A: b\r\n\r\n", 400},
        {"a space before the colon", "GET /api/status HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n", 400},
        {"a space in the target", "GET /api/status x HTTP/1.1\r\n" + host + "\r\n", 400},
        {"a line of its own in the target", "GET /a\rb HTTP/1.1\r\n" + host + "\r\n", 400},
    };
    for (const Case& c : cases) {
        RawClient client(port);
        // The server may answer and stop reading before a 70,000-byte line has gone out, so
        // sending has to go on alongside reading.
        client.sendWhileReading(c.bytes + request("GET", "/echo"));
        auto reply = client.read();
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, c.status) << c.name;
        EXPECT_EQ(reply->header("Connection"), "close") << c.name;
        EXPECT_TRUE(client.closedByServer()) << c.name;
        EXPECT_EQ(client.unread(), "") << c.name;
    }
    EXPECT_EQ(hits, 0);
}

// Requests sent back to back without waiting are each answered once, in order, HEAD without a
// body, the bodies of the others where their framing says they end.
TEST_F(Server, PipelinedRequestsAreAnsweredInOrder) {
    RawClient client(port);
    std::string all;
    std::vector<std::string> expected;
    for (int i = 0; i < 30; ++i) {
        // The three kinds end in different ways: no body, a counted body and a chunked one. The
        // number in q ties a reply to its request; i = 4, for example, must give "POST 3 abc|4"
        // and i = 5 "POST 2 xy|5".
        switch (i % 3) {
            case 0:
                all += request("GET", "/echo?q=" + std::to_string(i));
                expected.push_back("GET 0 |" + std::to_string(i));
                break;
            case 1:
                all += request("POST", "/echo?q=" + std::to_string(i), "Content-Length: 3\r\n", "abc");
                expected.push_back("POST 3 abc|" + std::to_string(i));
                break;
            default:
                all += request("POST", "/echo?q=" + std::to_string(i), "Transfer-Encoding: chunked\r\n",
                               "2\r\nxy\r\n0\r\n\r\n");
                expected.push_back("POST 2 xy|" + std::to_string(i));
                break;
        }
        // Items 0 to 10 are already queued, so the HEAD takes index 11, the one the reading loop
        // treats differently. The empty string keeps the two lists in step.
        if (i == 10) {
            all += request("HEAD", "/api/status");
            expected.push_back("");
        }
    }
    client.send(all);
    for (size_t i = 0; i < expected.size(); ++i) {
        auto reply = client.read(10s, i == 11);
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->status, 200) << i;
        if (i == 11) {
            EXPECT_EQ(reply->header("Content-Length"), "3");
            continue;
        }
        EXPECT_EQ(reply->body, expected[i]) << i;
    }
    EXPECT_EQ(client.unread(), "");
    // There are 31 replies but 30 hits, because the HEAD goes to /api/status, which does not
    // count.
    EXPECT_EQ(hits, 30);
}

// A handler's header that would break the reply's lines is left out, and the server alone
// frames the reply.
TEST_F(Server, AHandlersHeaderCannotSplitTheReply) {
    RawClient client(port);
    // The second request is there to test the framing: if the handler's length of 1000 were sent,
    // its reply would be swallowed as part of the first body.
    client.send(request("GET", "/inject") + request("GET", "/api/status"));
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "ok");
    EXPECT_EQ(reply->header("Content-Length"), "2");
    EXPECT_EQ(reply->header("X-Fine"), "yes");
    // Set-Cookie would show up as a header of its own if the CRLF had got through. The handler's
    // "Connection: close" is dropped too, and the next reply proves that the connection stays
    // open.
    for (const char* name : {"Set-Cookie", "X-Split", "X-Line", "X-Nul", "Connection"})
        EXPECT_EQ(reply->header(name), "") << name;
    // Looked for in the raw text, because a line with such a name might not be parsed as a header
    // at all.
    EXPECT_EQ(reply->head.find("Bad Name"), std::string::npos);
    auto next = client.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "{}\n");
}

TEST_F(Server, ARefusedRequestNeverServesWhatItsBodyHolds) {
    // A complete request that would be served if it were read on its own.
    const std::string smuggled = request("POST", "/api/shutdown", "Content-Length: 0\r\n");
    // Stops short of the blank line, so each framing below can add its own headers first.
    const std::string refused = "POST /api/shutdown HTTP/1.1\r\n" + host + "Origin: https://evil.example\r\n";
    std::string chunk;
    {
        char size[16];
        // A chunk size is written in hexadecimal without a prefix.
        std::snprintf(size, sizeof size, "%zx", smuggled.size());
        chunk = std::string(size) + "\r\n" + smuggled + "\r\n0\r\n\r\n";
    }
    const std::string framings[] = {
        refused + "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
        refused + "Transfer-Encoding: chunked\r\n\r\n" + chunk,
        refused + "\r\n" + smuggled,  // no length: what follows reads as the next request
    };
    for (const std::string& bytes : framings) {
        RawClient client(port);
        client.send(bytes);
        auto reply = client.read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 403);
        EXPECT_TRUE(client.closedByServer());
        // One reply and then nothing: the refused body was neither answered nor run as a request.
        EXPECT_EQ(client.unread(), "");
    }
    // Both the outer and the inner request go to /api/shutdown, which counts its calls, so zero
    // covers the two of them.
    EXPECT_EQ(hits, 0);
    EXPECT_FALSE(afterReply);
}

TEST_F(Server, AChunkedBodyOverOneMebibyteGets413AndNeverReachesTheHandler) {
    RawClient client(port);
    client.send(request("POST", "/echo", "Transfer-Encoding: chunked\r\n"));
    // 2 MB in small chunks, none of which alone comes near the cap.
    const std::string piece = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
    std::string all;
    // Hex 4000 is 16,384, so 64 pieces make exactly 1,048,576 bytes and the 65th goes over. The
    // cap must hold for the running total and not per chunk.
    for (int i = 0; i < 128; ++i) all += piece;
    client.sendWhileReading(all + "0\r\n\r\n");
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->body, "request body too large\n");
    EXPECT_EQ(hits, 0);

    // Just under the cap is served.
    RawClient fine(port);
    // This is 1,048,576 bytes, hex 100000, sent as a single chunk. Being served at this size and
    // refused at one byte more shows that the cap is inclusive.
    const std::string body(1 << 20, 'y');
    fine.sendWhileReading(
        request("POST", "/echo", "Transfer-Encoding: chunked\r\n", "100000\r\n" + body + "\r\n0\r\n\r\n"));
    auto ok = fine.read();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(hits, 1);
}

TEST_F(Server, SlowSendersDoNotStopOthersBeingServed) {
    std::vector<std::unique_ptr<RawClient>> slow;
    // All forty stay open to the end of the test, so a server that gave a thread to each reader
    // would feel them.
    for (int i = 0; i < 40; ++i) slow.push_back(std::make_unique<RawClient>(port));
    const std::string header = request("GET", "/api/status");
    // Each slow client sends its header a byte at a time; between rounds a fresh request is served.
    for (size_t round = 0; round < 4; ++round) {
        // Round 0 sends "G", round 1 "E" and so on. Four rounds never complete the request line,
        // so these connections are still being read while the fresh ones are served.
        for (auto& c : slow) c->send(header.substr(round, 1));
        RawClient fresh(port);
        fresh.send(header);
        auto reply = fresh.read();
        ASSERT_TRUE(reply) << round;
        EXPECT_EQ(reply->status, 200);
    }
}

TEST_F(Server, AHeaderThatTakesTooLongEndsTheConnection) {
    // Short limits for header and body, long ones for idle and write, so that a close within the
    // test can be put down to the former.
    start({.idle = 5s, .header = 200ms, .body = 200ms, .write = 5s});
    RawClient partialHeader(port);
    partialHeader.send("GET /api/status HTTP/1.1\r\n");
    EXPECT_TRUE(partialHeader.closedByServer());
    RawClient partialBody(port);
    // Announces 10 bytes and sends 3. The header is complete, so here it is the body limit that
    // ends the connection.
    partialBody.send(request("POST", "/echo", "Content-Length: 10\r\n", "abc"));
    EXPECT_TRUE(partialBody.closedByServer());
    EXPECT_EQ(hits, 0);
    // An idle kept-alive connection lasts longer than that.
    RawClient idle(port);
    idle.send(request("GET", "/api/status"));
    ASSERT_TRUE(idle.read());
    // Twice the header limit but far below the idle limit of 5 seconds: the header clock must not
    // run between requests.
    std::this_thread::sleep_for(400ms);
    idle.send(request("GET", "/api/status"));
    EXPECT_TRUE(idle.read());
}

// Anybody may connect: a connection that has not got to the end of its first request header
// keeps its place only briefly, while one that has is held to the idle limit.
TEST_F(Server, AConnectionThatNeverFinishesItsFirstRequestIsClosedSoonerThanAnIdleOne) {
    // The other limits are 30 seconds, so a connection closed early can only have met the limit on
    // its first request.
    start({.idle = 30s, .header = 30s, .body = 30s, .write = 30s, .first = 200ms});
    RawClient silent(port);
    RawClient halfHeader(port);
    halfHeader.send("GET /api/status HTTP/1.1\r\n");
    RawClient served(port);
    served.send(request("GET", "/api/status"));
    // Reading the reply makes sure that this connection has completed a request and moved to the
    // idle limit.
    ASSERT_TRUE(served.read());
    EXPECT_TRUE(silent.closedByServer());
    EXPECT_TRUE(halfHeader.closedByServer());
    served.send(request("GET", "/api/status"));
    EXPECT_TRUE(served.read());
}

// Past the caps on connections that never showed a token, the oldest of them makes room: a
// newcomer is always let in, and a crowd only pushes out its own.
TEST_F(Server, PastTheCapsTheOldestConnectionsMakeRoomForANewOne) {
    // All clients here come from the loopback address, so the cap of 4 per address is reached
    // before the total of 8.
    start({.maxConnections = 64, .maxUnprovenPerAddress = 4, .maxUnproven = 8});
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (int i = 0; i < 4; ++i) crowd.push_back(std::make_unique<RawClient>(port));
    // Having been served does not protect a connection: number 1 showed no token and is pushed out
    // below with the others.
    crowd[1]->send(request("GET", "/api/status"));
    ASSERT_TRUE(crowd[1]->read());  // let in before the crowd grows
    // Numbers 0 to 3 fill the four places. Numbers 4, 5 and 6 then push out 0, 1 and 2, and the
    // newcomer pushes out 3.
    for (int i = 0; i < 3; ++i) crowd.push_back(std::make_unique<RawClient>(port));
    RawClient newcomer(port);
    newcomer.send(request("GET", "/api/status"));
    auto reply = newcomer.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // The four oldest made room, one by one, for the four that came after them.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(crowd[i]->closedByServer()) << i;
    // These three and the newcomer are the four that remain within the cap.
    for (int i = 4; i < 7; ++i) {
        crowd[i]->send(request("GET", "/api/status"));
        EXPECT_TRUE(crowd[i]->read()) << i;
    }
}

// However many slow requests arrive, the handler threads stay under their ceiling: past it they
// wait their turn, and past the queue they are told to come back (503) at once.
TEST_F(Server, SlowRequestsPastTheThreadsAndTheQueueGet503AndTheRestAreServed) {
    start({.handlerThreads = 4, .handlerQueue = 2});
    std::vector<std::unique_ptr<RawClient>> slow;
    // Four of the six occupy the threads and two fill the queue, so the next request has no place
    // left.
    for (int i = 0; i < 6; ++i) {
        slow.push_back(std::make_unique<RawClient>(port));
        slow.back()->send(request("GET", "/slow"));
    }
    ASSERT_TRUE(gate.waitForEntered(4));
    // The last two are read and queued before anything else arrives.
    ASSERT_TRUE(eventually([&] { return server->waitingRequests() == 2; }));
    // The refused clients are kept open, so the 503 does not depend on an earlier one leaving.
    std::vector<std::unique_ptr<RawClient>> refused;
    for (int i = 0; i < 3; ++i) {
        refused.push_back(std::make_unique<RawClient>(port));
        refused.back()->send(request("POST", "/echo"));
        // Read while the gate is still shut: the refusal must not need a free handler thread.
        auto reply = refused.back()->read();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->status, 503);
    }
    // Still four, so the two in the queue have not started while all the threads are taken.
    EXPECT_EQ(gate.entered(), 4);
    gate.open();
    // Waiting was not refusal: after the gate opens, the two queued requests get their 200 as
    // well.
    for (auto& c : slow) {
        auto r = c->read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    EXPECT_EQ(hits, 0);  // no refused one reached its handler
}

TEST_F(Server, SlowHandlersDoNotDelayAFastOne) {
    constexpr int kSlow = 40;
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.push_back(std::make_unique<RawClient>(port));
        slow.back()->send(request("GET", "/slow"));
    }
    // None of the forty can leave before the gate opens, so reaching this count means that all run
    // at once. The default limits must allow that and leave room for the fast request.
    ASSERT_TRUE(gate.waitForEntered(kSlow));
    // Every slow handler is still running while the fast one is answered.
    RawClient fast(port);
    fast.send(request("GET", "/api/status"));
    auto reply = fast.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(gate.entered(), kSlow);
    gate.open();
    for (auto& c : slow) {
        auto r = c->read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
}

// Connections are spread over the event loops: every one is served in order, held to its
// limits, and closed by stop().
TEST_F(Server, ManyConnectionsAreServedHeldToTheirLimitsAndClosedByStop) {
    // With 24 clients on 3 loops, loops have to share out several connections. The header limit is
    // short and the idle limit long, so the stalled clients below are closed while the quiet ones
    // stay.
    start({.idle = 5s, .header = 300ms, .body = 300ms, .write = 5s, .loops = 3});
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 24; ++i) clients.push_back(std::make_unique<RawClient>(port));
    for (int round = 0; round < 3; ++round) {
        // All requests of a round go out before the first reply is read. Client and round are part
        // of the reply, "GET 0 |5-2" for instance, so an answer on the wrong connection is
        // noticed.
        for (size_t i = 0; i < clients.size(); ++i)
            clients[i]->send(request("GET", "/echo?q=" + std::to_string(i) + "-" + std::to_string(round)));
        for (size_t i = 0; i < clients.size(); ++i) {
            auto reply = clients[i]->read();
            ASSERT_TRUE(reply) << i << " " << round;
            EXPECT_EQ(reply->body, "GET 0 |" + std::to_string(i) + "-" + std::to_string(round));
        }
    }
    // A header left unfinished on any of them ends that connection and no other.
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < 12; ++i) {
        stalled.push_back(std::make_unique<RawClient>(port));
        // The blank line that ends the header is missing, which leaves the header clock running.
        stalled.back()->send("GET /echo HTTP/1.1\r\n");
    }
    for (auto& c : stalled) EXPECT_TRUE(c->closedByServer());
    for (auto& c : clients) {
        c->send(request("GET", "/api/status"));
        EXPECT_TRUE(c->read());
    }
    // The clients are idle at this point, with no request under way, and must still be closed by
    // stop() itself and not by the 5-second limit.
    server->stop();
    for (auto& c : clients) EXPECT_TRUE(c->closedByServer());
}

TEST_F(Server, StopRightAfterStartReturns) {
    // Repeated because the order of events between start() and stop() differs from run to run:
    // stopping may come before the server's threads have got going.
    for (int i = 0; i < 50; ++i) {
        ApiServer s(routes());
        ASSERT_TRUE(s.bindAnyPort());
        s.start();
        s.stop();
    }
    // With connections open (and the next accept pending), stopping closes them, and
    // destroying the server after that ends cleanly.
    std::vector<std::unique_ptr<RawClient>> open;
    // These connect to the fixture's server, not to the short-lived ones above. Reading a reply
    // makes sure that each connection was accepted before the stop.
    for (int i = 0; i < 8; ++i) {
        open.push_back(std::make_unique<RawClient>(port));
        open.back()->send(request("GET", "/api/status"));
        ASSERT_TRUE(open.back()->read());
    }
    server->stop();
    for (auto& c : open) EXPECT_TRUE(c->closedByServer());
    // Dropped here so that a problem in destroying a stopped server shows up in this test.
    // TearDown then resets an empty pointer, which does nothing.
    server.reset();
}

TEST_F(Server, ABusyPortIsReportedAndTheNextOneTaken) {
    ApiServer second(routes());
    std::vector<std::string> busy;
    // The fixture's server already holds the first port, so that attempt must fail and be passed
    // to the callback before the second port is tried.
    auto address = second.bind(port, port + 1,
                               [&](int p, const std::string& why) { busy.push_back(std::to_string(p) + " " + why); });
    // Another process may hold the next port, which says nothing about this code, so the test is
    // skipped and not failed.
    if (!address) GTEST_SKIP() << "the next port is taken too";
    EXPECT_EQ(*address, "127.0.0.1:" + std::to_string(port + 1));
    ASSERT_EQ(busy.size(), 1u);
    // The text after "bind: " is left unchecked, as the system's wording for a busy port differs
    // between platforms.
    EXPECT_THAT(busy[0], HasSubstr("listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: "));
}

}  // namespace
}  // namespace velmo::api
