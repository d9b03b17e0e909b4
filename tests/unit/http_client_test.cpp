#include "common/http_client.h"

#include <thread>

#include <gtest/gtest.h>

#include "tests/doubles/eventually.h"
#include <httplib.h>

namespace velmo {
namespace {

using namespace std::chrono_literals;

// A loopback server with a few scripted answers.
class ScriptedPeer {
public:
    ScriptedPeer() {
        server_.Get("/big", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
        });
        server_.Get("/chunked", [](const httplib::Request& req, httplib::Response& res) {
            const size_t total = std::stoul(req.get_param_value("n"));
            // httplib calls this again with the growing offset until `done()`. For n=200000 it
            // sends three pieces of 65536 bytes, then 3392, and the next call ends the body. No
            // total length is announced, so the client can only find an oversized body by
            // counting.
            res.set_chunked_content_provider("text/plain", [total](size_t offset, httplib::DataSink& sink) {
                if (offset >= total) {
                    sink.done();
                    return true;
                }
                std::string piece(std::min<size_t>(65536, total - offset), 'y');
                return sink.write(piece.data(), piece.size());
            });
        });
        server_.Get("/go", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", req.get_param_value("to"));
        });
        server_.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
        // Binding comes before the thread starts, so `port_` is set once the constructor returns
        // and `url()` can be used.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A constructor can't use the ASSERT macros, which return from the function, so a server
        // that never starts is recorded as a plain failure.
        if (!velmo::testing::eventually([this] { return server_.is_running(); })) ADD_FAILURE() << "the server never ran";
    }
    ~ScriptedPeer() {
        // `stop()` makes the listening call return; without it the join would wait forever.
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

class HttpClientTest : public ::testing::Test {
protected:
    Result<HttpResponse> get(const std::string& url, int maxRedirects = 0, size_t cap = kDefaultMaxReplyBytes) {
        HttpRequest req;
        req.url = url;
        req.timeout = 10s;
        req.maxRedirects = maxRedirects;
        req.maxReplyBytes = cap;
        return http->send(req);
    }

    // Declared before the client, so the server outlives it on teardown.
    ScriptedPeer peer;
    std::unique_ptr<HttpClient> http = makeHttpClient(Transport::Direct);
};

TEST_F(HttpClientTest, ReplyBodiesAreCappedAt4MiBByDefault) {
    struct Case {
        const char* path;
        size_t bytes;
        bool ok;
    };
    // The cap is inclusive: 4194304 bytes pass and one more fails, with an announced length and
    // with chunks alike.
    for (const Case& c : {Case{"/big", kDefaultMaxReplyBytes, true}, Case{"/big", kDefaultMaxReplyBytes + 1, false},
                          Case{"/chunked", kDefaultMaxReplyBytes, true},
                          Case{"/chunked", kDefaultMaxReplyBytes + 1, false},
                          Case{"/chunked", 50u << 20, false}}) {
        auto res = get(peer.url(std::string(c.path) + "?n=" + std::to_string(c.bytes)));
        // Fatal on a mismatch, because the branches below read either the body or the error.
        ASSERT_EQ(static_cast<bool>(res), c.ok) << c.path << " " << c.bytes;
        if (c.ok) {
            EXPECT_EQ(res->body.size(), c.bytes);
        } else {
            EXPECT_NE(res.error().find("reply body larger than 4194304 bytes"), std::string::npos) << res.error();
        }
    }
    EXPECT_FALSE(get(peer.url("/big?n=11"), 0, 10));
    EXPECT_TRUE(get(peer.url("/big?n=10"), 0, 10));
}

TEST_F(HttpClientTest, RedirectsLeadOnlyToHttpsOrLoopbackHttp) {
    // Not followed at all unless asked for: the 302 is the reply.
    auto unfollowed = get(peer.url("/go?to=/ok"));
    ASSERT_TRUE(unfollowed);
    EXPECT_EQ(unfollowed->status, 302);

    for (const std::string& to :
         {std::string("/ok"), peer.url("/ok"), "http://localhost:" + std::to_string(peer.port()) + "/ok"}) {
        // The target travels inside another URL's query, so it is encoded to arrive as one `to`
        // value.
        auto res = get(peer.url("/go?to=" + httplib::detail::encode_query_param(to)), 10);
        ASSERT_TRUE(res) << to << ": " << res.error();
        EXPECT_EQ(res->status, 200) << to;
        EXPECT_EQ(res->body, "ok");
    }
    // The ftp entry points at loopback, which shows that the host alone doesn't make a target
    // acceptable.
    for (const char* to : {"http://192.0.2.1/win/release.json", "http://velmovpn.example/", "ftp://127.0.0.1/",
                           "file:///etc/passwd"}) {
        auto res = get(peer.url("/go?to=" + httplib::detail::encode_query_param(to)), 10);
        ASSERT_FALSE(res) << to;
        EXPECT_NE(res.error().find("redirect refused"), std::string::npos) << res.error();
    }
    // https is followed (here it then fails, as the peer speaks no TLS), never refused.
    auto tls = get(peer.url("/go?to=" + httplib::detail::encode_query_param("https://127.0.0.1:1/")), 10);
    ASSERT_FALSE(tls);
    EXPECT_EQ(tls.error().find("redirect refused"), std::string::npos) << tls.error();
}

TEST_F(HttpClientTest, StreamedLinesAreCappedByTheRequest) {
    HttpRequest req;
    req.url = peer.url("/chunked?n=200000");  // one line without a line feed
    req.timeout = 10s;
    req.maxReplyBytes = 100000;
    int lines = 0;
    // The comma expression counts the line and returns true to keep reading. The 200000 bytes pass
    // the 100000 cap before any line ends, so the callback never runs.
    auto res = http->streamLines(req, [&](std::string_view) { return ++lines, true; }, {});
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().find("reply line longer than 100000 bytes"), std::string::npos) << res.error();
    EXPECT_EQ(lines, 0);
}

}  // namespace
}  // namespace velmo
