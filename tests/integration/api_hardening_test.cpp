// The real client's local API against requests from other sites, ambiguous framing and
// oversized bodies, over raw loopback sockets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/doubles/client_sandbox.h"
#include "tests/doubles/raw_http.h"

namespace velmo::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Sends hand-built request bytes to a running client, then checks the reply, what becomes of the
// connection and whether anything was changed. Each test starts its own client in SetUp. request()
// adds the run's token, so a refusal has to come from the headers, framing or size under test, and
// roundTrip() spends one connection on one exchange. Tests that stream a body, reuse a connection
// or watch it close hold a RawClient themselves.
class ApiHardening : public ::testing::Test {
protected:
    void SetUp() override {
        pid = sb.startClient();
        ASSERT_TRUE(sb.waitForServing());
    }

    // A request with this run's token.
    std::string request(const std::string& method, const std::string& path, const std::string& extra = "",
                        const std::string& body = "") const {
        return rawRequest(method, path, kClientPort, sb.apiToken(), extra, body);
    }

    // A reply to HEAD has no body even if its headers give a length, so `head` must be set for
    // such a request. The result is empty when no reply could be read.
    std::optional<RawReply> roundTrip(const std::string& bytes, bool head = false) {
        RawClient client(kClientPort);
        client.send(bytes);
        return client.read(10s, head);
    }

    ClientSandbox sb;
    int pid = 0;
};

TEST_F(ApiHardening, AnotherSiteCannotEndTheClientWithAnImage) {
    // The headers a browser adds when a page on another site loads an image; the token is valid,
    // so they alone must cause the 403.
    const std::string image = "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n";
    for (const char* method : {"GET", "HEAD"}) {
        auto reply = roundTrip(request(method, "/api/shutdown", image), std::string(method) == "HEAD");
        ASSERT_TRUE(reply) << method;
        EXPECT_EQ(reply->status, 403) << method;
    }
    auto sameSite = roundTrip(request("GET", "/api/quit", "Sec-Fetch-Site: same-site\r\n"));
    ASSERT_TRUE(sameSite);
    EXPECT_EQ(sameSite->status, 403);
    // A link to the page from elsewhere still opens it, and the page's own requests pass.
    auto page = roundTrip(request("GET", "/", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_THAT(page->body, HasSubstr("id=\"aboutVer\">" VELMO_VERSION));
    auto own = roundTrip(request("GET", "/api/status", "Sec-Fetch-Site: same-origin\r\n"));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 200);
    EXPECT_TRUE(sb.running(pid));
    // Shutdown answers before the process ends, so a client that is still running right after the
    // reply proves little; this gives a wrongly accepted shutdown a second to show.
    EXPECT_FALSE(sb.waitExit(pid, 1s).has_value());
}

TEST_F(ApiHardening, AChunkedBodyOverTheCapIs413AndChangesNothing) {
    RawClient client(kClientPort);
    client.send(request("POST", "/api/settings", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"));
    // Chunk sizes are hexadecimal: 10 announces the 16 bytes of {"locale":"en"," that follow.
    std::string body = "10\r\n{\"locale\":\"en\",\"\r\n";
    // 0x4000 is 16,384 bytes, so 128 pieces make 2,097,152 bytes. No header announces that total;
    // the server has to count as it reads.
    const std::string piece = "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
    for (int i = 0; i < 128; ++i) body += piece;
    // The server may refuse before it has taken the whole body, so the reply must be read while
    // sending goes on.
    client.sendWhileReading(body + "0\r\n\r\n");
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(std::filesystem::exists(sb.appDir() / "settings.json"));
    auto settings = roundTrip(request("GET", "/api/settings"));
    ASSERT_TRUE(settings);
    // The body began with locale "en"; "ru" shows that no part of it was applied.
    EXPECT_THAT(settings->body, HasSubstr("\"locale\":\"ru\""));
}

TEST_F(ApiHardening, AmbiguousFramingIs400AndClosesTheConnection) {
    const std::string post =
        "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1:12345\r\nX-Velmo-Token: " + sb.apiToken() + "\r\n";
    const std::string body = R"({"locale":"en"})";
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Three ways to be ambiguous: two Host headers, two Content-Length headers (even with equal
    // values), and a length together with chunked coding. The last one is otherwise correct: f
    // announces 15 bytes, the size of the body.
    for (const std::string& bytes :
         {post + "Host: 127.0.0.1:12345\r\n" + length + "\r\n" + body, post + length + length + "\r\n" + body,
          post + length + "Transfer-Encoding: chunked\r\n\r\nf\r\n" + body + "\r\n0\r\n\r\n"}) {
        RawClient client(kClientPort);
        client.send(bytes);
        auto reply = client.read();
        ASSERT_TRUE(reply) << bytes;
        EXPECT_EQ(reply->status, 400) << bytes;
        EXPECT_EQ(reply->body, "bad request\n");
        // Once the end of a request is in doubt, leftover bytes could be taken for the next one,
        // so the connection must not be reused.
        EXPECT_TRUE(client.closedByServer());
    }
    auto trace = roundTrip(request("TRACE", "/"));
    ASSERT_TRUE(trace);
    EXPECT_EQ(trace->status, 405);
    EXPECT_EQ(trace->body, "\n");
    EXPECT_EQ(trace->header("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(std::filesystem::exists(sb.appDir() / "settings.json"));
}

TEST_F(ApiHardening, OneConnectionServesManyRequests) {
    // Created outside the loop, so all 12 requests share one socket; each reply is read before the
    // next request is sent.
    RawClient client(kClientPort);
    for (int i = 0; i < 12; ++i) {
        client.send(request("GET", "/api/settings"));
        auto reply = client.read();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->status, 200);
        EXPECT_THAT(reply->body, HasSubstr("\"locale\""));
    }
}

TEST_F(ApiHardening, ShutdownWithoutABodyOrLengthIsAnsweredThenEndsTheClient) {
    // What `curl -X POST http://127.0.0.1:12345/api/shutdown` sends.
    auto reply = roundTrip(request("POST", "/api/shutdown", "User-Agent: curl/7.88.1\r\nAccept: */*\r\n"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // Checked after the reply was read: the client must answer first and then end by itself with
    // code 0.
    EXPECT_EQ(sb.waitExit(pid), 0);
}

}  // namespace
}  // namespace velmo::testing
