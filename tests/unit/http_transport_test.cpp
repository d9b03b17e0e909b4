// The HTTP client's behaviour over real loopback connections, the same on every platform: time
// limit, redirect rule, body cap, streamed lines and stopping them, and the two transports with
// a tiny proxy. The peer is a small Boost.Asio server inside the test, so the Windows build runs
// these cases unchanged under Wine.

#include "common/http_client.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <utility>  // before Asio: its awaitable header uses std::exchange without including it
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace velmo {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string percentEncode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

struct PeerRequest {
    std::string method;
    std::string target;  // as sent: origin form, or absolute form when it came to a proxy
    std::string path;
    std::map<std::string, std::string> params;
    std::string body;
    std::string param(const std::string& name) const {
        auto it = params.find(name);
        return it == params.end() ? std::string() : it->second;
    }
};

// A loopback HTTP/1.1 server, one thread per connection, one request per connection. Handlers
// write their reply straight to the socket, which lets them stream, stall and close at will.
class Peer {
public:
    using Handler = std::function<void(const PeerRequest&, tcp::socket&)>;

    explicit Peer(std::map<std::string, Handler> routes) : routes_(std::move(routes)) {
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        acceptThread_ = std::thread([this] { acceptLoop(); });
    }
    ~Peer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (tcp::socket* s : open_) {
                boost::system::error_code ignored;
                s->shutdown(tcp::socket::shutdown_both, ignored);
            }
        }
        wake_.notify_all();
        boost::system::error_code ignored;
        tcp::socket poke(io_);
        poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ignored);  // ends the accept
        acceptThread_.join();
        for (auto& t : connections_) t.join();
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    unsigned short port() const { return port_; }

    // Waits until the peer shuts down or `d` passes; true when it shuts down.
    bool waitForShutdown(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, d, [this] { return stopping_; });
    }
    // Cuts every open connection short.
    void abortConnections() {
        std::lock_guard lock(mutex_);
        for (tcp::socket* s : open_) {
            boost::system::error_code ignored;
            s->shutdown(tcp::socket::shutdown_both, ignored);
        }
    }
    std::vector<std::string> seenTargets() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    static void reply(tcp::socket& s, int status, const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        std::string head = "HTTP/1.1 " + std::to_string(status) +
                           " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
        for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
        boost::system::error_code ignored;
        asio::write(s, asio::buffer(head + "\r\n" + body), ignored);
    }
    // A reply whose body is whatever the handler writes until it closes the connection.
    static void beginOpenEnded(tcp::socket& s) { write(s, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"); }
    static bool write(tcp::socket& s, std::string_view data) {
        boost::system::error_code ec;
        asio::write(s, asio::buffer(data.data(), data.size()), ec);
        return !ec;
    }

private:
    void acceptLoop() {
        for (;;) {
            auto socket = std::make_unique<tcp::socket>(io_);
            boost::system::error_code ec;
            acceptor_.accept(*socket, ec);
            std::lock_guard lock(mutex_);
            if (ec || stopping_) return;
            connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(*s); });
        }
    }

    void serve(tcp::socket& socket) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            open_.push_back(&socket);
        }
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> req;
        boost::system::error_code ec;
        http::read(socket, buffer, req, ec);
        if (!ec) {
            PeerRequest r;
            r.method = std::string(req.method_string());
            r.target = std::string(req.target());
            r.body = req.body();
            std::string_view target = r.target;
            if (target.starts_with("http://")) {
                r.path = "proxy";
            } else {
                auto q = target.find('?');
                r.path = std::string(target.substr(0, q));
                if (q != std::string_view::npos) {
                    std::string_view query = target.substr(q + 1);
                    while (!query.empty()) {
                        auto amp = query.find('&');
                        std::string_view pair = query.substr(0, amp);
                        auto eq = pair.find('=');
                        r.params[percentDecode(pair.substr(0, eq))] =
                            eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1));
                        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
                    }
                }
            }
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(r.method + " " + r.target);
            }
            auto route = routes_.find(r.path);
            if (route == routes_.end())
                reply(socket, 404, "no such route");
            else
                route->second(r, socket);
        }
        std::lock_guard lock(mutex_);
        std::erase(open_, &socket);
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }

    std::map<std::string, Handler> routes_;
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    unsigned short port_ = 0;
    std::thread acceptThread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;                 // guarded by mutex_
    std::vector<tcp::socket*> open_;        // guarded by mutex_
    std::vector<std::thread> connections_;  // guarded by mutex_
    std::vector<std::string> seen_;         // guarded by mutex_
};

void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    if (value.empty())
        unsetenv(name);
    else
        setenv(name, value.c_str(), 1);
#endif
}

// A name that only the test proxy answers for: a request that reaches it went through the proxy.
constexpr const char* kProxiedUrl = "http://velmo-proxy-test.invalid/where";

class HttpTransportTest : public ::testing::Test {
protected:
    HttpTransportTest()
        : peer({
              {"/ok",
               [](const PeerRequest& r, tcp::socket& s) { Peer::reply(s, 200, "ok " + r.method + " " + r.body); }},
              {"/big", [](const PeerRequest& r,
                          tcp::socket& s) { Peer::reply(s, 200, std::string(std::stoul(r.param("n")), 'x')); }},
              {"/unsized",  // no length: the body ends when the connection does
               [](const PeerRequest& r, tcp::socket& s) {
                   Peer::beginOpenEnded(s);
                   size_t left = std::stoul(r.param("n"));
                   const std::string piece(65536, 'y');
                   while (left > 0) {
                       const size_t n = std::min(left, piece.size());
                       if (!Peer::write(s, std::string_view(piece).substr(0, n))) return;
                       left -= n;
                   }
               }},
              {"/go",
               [](const PeerRequest& r, tcp::socket& s) {
                   const std::string code = r.param("code").empty() ? "302" : r.param("code");
                   Peer::reply(s, std::stoi(code), "", {{"Location", r.param("to")}});
               }},
              {"/loop",
               [](const PeerRequest&, tcp::socket& s) {
                   Peer::reply(s, 302, "", {{"Location", "/loop"}});
               }},
              {"/lines",
               [](const PeerRequest&, tcp::socket& s) {
                   Peer::beginOpenEnded(s);
                   for (std::string_view piece : {"first\n", "sec", "ond\r\n", "\n", "last without a feed"})
                       if (!Peer::write(s, piece)) return;
               }},
              {"/silent",  // answers, then says nothing until the client leaves or the peer ends
               [this](const PeerRequest&, tcp::socket& s) { silentUntilClientLeaves(s, false); }},
              {"/ticking",  // a line every 50 ms until the client leaves
               [this](const PeerRequest&, tcp::socket& s) {
                   Peer::beginOpenEnded(s);
                   while (Peer::write(s, "{\"up\":1,\"down\":2}\n") && !peer.waitForShutdown(50ms)) {}
               }},
              {"/one-line-then-silence",
               [this](const PeerRequest&, tcp::socket& s) { silentUntilClientLeaves(s, true); }},
              {"proxy", [](const PeerRequest& r, tcp::socket& s) { Peer::reply(s, 200, "via proxy " + r.target); }},
          }) {}

    ~HttpTransportTest() override {
        for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "no_proxy"}) setEnv(name, "");
    }

    void silentUntilClientLeaves(tcp::socket& s, bool oneLine) {
        Peer::beginOpenEnded(s);
        if (oneLine) Peer::write(s, "{\"up\":1,\"down\":2}\n");
        char byte;
        boost::system::error_code ec;
        s.read_some(asio::buffer(&byte, 1), ec);  // returns when the client closes, or at peer shutdown
    }

    Result<HttpResponse> get(const std::string& url, int maxRedirects = 0, std::size_t cap = kDefaultMaxReplyBytes) {
        HttpRequest req;
        req.url = url;
        req.timeout = 10s;
        req.maxRedirects = maxRedirects;
        req.maxReplyBytes = cap;
        return direct->send(req);
    }

    std::atomic<bool> peerEnding{false};
    Peer peer;
    std::unique_ptr<HttpClient> direct = makeHttpClient(Transport::Direct);
    std::unique_ptr<HttpClient> ordinary = makeHttpClient(Transport::Ordinary);
};

TEST_F(HttpTransportTest, MethodsBodiesAndHead) {
    struct Case {
        const char* method;
        std::optional<std::string> body;
        const char* expected;
    };
    for (const Case& c :
         {Case{"GET", std::nullopt, "ok GET "}, Case{"POST", std::string("{\"a\":1}"), "ok POST {\"a\":1}"},
          Case{"POST", std::nullopt, "ok POST "}, Case{"DELETE", std::nullopt, "ok DELETE "},
          Case{"HEAD", std::nullopt, ""}}) {
        HttpRequest req;
        req.method = c.method;
        req.url = peer.url("/ok");
        req.body = c.body;
        req.timeout = 10s;
        req.headers = {{"Content-Type", "application/json"}, {"X-Velmo", "1"}};
        auto res = direct->send(req);
        ASSERT_TRUE(res) << c.method << ": " << res.error();
        EXPECT_EQ(res->status, 200) << c.method;
        EXPECT_EQ(res->body, c.expected) << c.method;
        if (req.method != "HEAD") {
            EXPECT_EQ(res->header("content-length"), std::to_string(std::string(c.expected).size())) << c.method;
        }
    }
}

TEST_F(HttpTransportTest, TheTimeLimitEndsAStalledReply) {
    HttpRequest req;
    req.url = peer.url("/silent");
    req.timeout = 300ms;
    auto res = direct->send(req);
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().find("timed out"), std::string::npos) << res.error();

    int lines = 0;
    req.url = peer.url("/one-line-then-silence");
    auto streamed = direct->streamLines(req, [&](std::string_view) { return ++lines, true; }, {});
    ASSERT_FALSE(streamed);
    EXPECT_NE(streamed.error().find("timed out"), std::string::npos) << streamed.error();
    EXPECT_EQ(lines, 1);
}

TEST_F(HttpTransportTest, BodiesOverTheCapAreErrors) {
    struct Case {
        const char* path;
        size_t bytes;
        size_t cap;
        bool ok;
    };
    for (const Case& c : {Case{"/big", 10, 10, true}, Case{"/big", 11, 10, false},
                          Case{"/unsized", kDefaultMaxReplyBytes, kDefaultMaxReplyBytes, true},
                          Case{"/unsized", kDefaultMaxReplyBytes + 1, kDefaultMaxReplyBytes, false},
                          Case{"/big", 300000, 200000, false}}) {
        auto res = get(peer.url(std::string(c.path) + "?n=" + std::to_string(c.bytes)), 0, c.cap);
        ASSERT_EQ(static_cast<bool>(res), c.ok) << c.path << " " << c.bytes;
        if (c.ok) {
            EXPECT_EQ(res->body.size(), c.bytes);
        } else {
            EXPECT_NE(res.error().find("reply body larger than " + std::to_string(c.cap) + " bytes"), std::string::npos)
                << res.error();
        }
    }
    // A discarded body is counted, not capped.
    HttpRequest req;
    req.url = peer.url("/unsized?n=300000");
    req.timeout = 10s;
    req.maxReplyBytes = 1000;
    req.discardBody = true;
    auto res = direct->send(req);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->bodyBytes, 300000u);
    EXPECT_TRUE(res->body.empty());
}

TEST_F(HttpTransportTest, RedirectsFollowTheRule) {
    auto unfollowed = get(peer.url("/go?to=/ok"));
    ASSERT_TRUE(unfollowed) << unfollowed.error();
    EXPECT_EQ(unfollowed->status, 302);
    EXPECT_EQ(unfollowed->header("Location"), "/ok");

    const std::string port = std::to_string(peer.port());
    for (const std::string& to :
         {std::string("/ok"), std::string("ok"), peer.url("/ok"), "http://localhost:" + port + "/ok"}) {
        auto res = get(peer.url("/go?to=" + percentEncode(to)), 10);
        ASSERT_TRUE(res) << to << ": " << res.error();
        EXPECT_EQ(res->status, 200) << to;
        EXPECT_EQ(res->body, "ok GET ") << to;
    }
    for (const char* to : {"http://192.0.2.1/win/release.json", "http://velmovpn.example/", "ftp://127.0.0.1/"}) {
        auto res = get(peer.url("/go?to=" + percentEncode(to)), 10);
        ASSERT_FALSE(res) << to;
        EXPECT_NE(res.error().find("redirect refused"), std::string::npos) << res.error();
    }
    // A loop ends with an error after the allowed number of redirects.
    auto loop = get(peer.url("/loop"), 3);
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().find("redirect refused"), std::string::npos) << loop.error();
    // The 302 alone, four redirects followed, three refused before their target is asked, the loop.
    EXPECT_EQ(peer.seenTargets().size(), 1u + 4u * 2u + 3u + 4u);

    // https is followed (and then fails here, as the peer speaks no TLS), never refused.
    auto tls = get(peer.url("/go?to=" + percentEncode("https://127.0.0.1:" + port + "/ok")), 10);
    ASSERT_FALSE(tls);
    EXPECT_EQ(tls.error().find("redirect refused"), std::string::npos) << tls.error();
}

TEST_F(HttpTransportTest, AFailedTlsHandshakeIsAnError) {
    // The peer answers a TLS client hello with plain HTTP: the handshake fails and says so.
    HttpRequest req;
    req.method = "HEAD";
    req.url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/ok";
    req.timeout = 10s;
    auto res = direct->send(req);
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().find("HEAD \"" + req.url + "\": "), std::string::npos) << res.error();
}

TEST_F(HttpTransportTest, StreamedLinesArriveOneByOne) {
    HttpRequest req;
    req.url = peer.url("/lines");
    req.timeout = 10s;
    std::vector<std::string> lines;
    auto res = direct->streamLines(req, [&](std::string_view line) { return lines.emplace_back(line), true; }, {});
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(*res, 200);
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "", "last without a feed"}));

    // The line reader ends the transfer when told to; that is not an error.
    lines.clear();
    res = direct->streamLines(req, [&](std::string_view line) { return lines.emplace_back(line), false; }, {});
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(lines, std::vector<std::string>{"first"});

    // A line longer than the cap is an error.
    req.url = peer.url("/unsized?n=200000");
    req.maxReplyBytes = 100000;
    int count = 0;
    res = direct->streamLines(req, [&](std::string_view) { return ++count, true; }, {});
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().find("reply line longer than 100000 bytes"), std::string::npos) << res.error();
    EXPECT_EQ(count, 0);
}

TEST_F(HttpTransportTest, AStopEndsAStream) {
    // The traffic stream has no time limit and sends a line a second; a stream may also go
    // quiet. Once the first line is in, the stop is requested from another thread. Should the
    // stop not reach the reader, the peer cuts the connection after a while, so that the test
    // fails instead of hanging.
    for (const char* path : {"/ticking", "/one-line-then-silence"}) {
#ifdef _WIN32
        // WinHTTP ends a call in progress when its request handle is closed; Wine's WinHTTP
        // does not, so under Wine a quiet stream ends only with its time limit or its peer.
        if (std::string_view(path) == "/one-line-then-silence") continue;
#endif
        HttpRequest req;
        req.url = peer.url(path);
        std::stop_source stop;
        std::promise<void> firstLine;
        std::atomic<bool> returned{false};
        peerEnding = false;
        std::thread stopper([&] {
            firstLine.get_future().wait_for(20s);
            stop.request_stop();
            for (int i = 0; i < 200 && !returned; ++i) std::this_thread::sleep_for(100ms);
            if (!returned) {
                peerEnding = true;
                peer.abortConnections();
            }
        });
        int lines = 0;
        auto res = direct->streamLines(
            req,
            [&](std::string_view line) {
                if (++lines == 1) firstLine.set_value();
                EXPECT_EQ(line, "{\"up\":1,\"down\":2}");
                return true;
            },
            stop.get_token());
        returned = true;
        stopper.join();
        ASSERT_TRUE(res) << path << ": " << res.error();
        EXPECT_GE(lines, 1) << path;
        EXPECT_FALSE(peerEnding) << path;
    }
}

TEST_F(HttpTransportTest, OnlyTheOrdinaryTransportFollowsTheProxyEnvironment) {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(peer.port());
    setEnv("http_proxy", proxy);
    struct Case {
        HttpClient* client;
        std::string requestProxy;
        std::string noProxy;
        bool proxied;
    };
    for (const Case& c :
         {Case{ordinary.get(), "", "", true}, Case{direct.get(), "", "", false}, Case{direct.get(), proxy, "", true},
          Case{ordinary.get(), "", "velmo-proxy-test.invalid", false},
          Case{ordinary.get(), "", "example.com, invalid", false}, Case{ordinary.get(), "", "*", false},
          Case{ordinary.get(), "", "proxy-test.invalid", true}}) {
        setEnv("NO_PROXY", c.noProxy);
        setEnv("no_proxy", c.noProxy);
        HttpRequest req;
        req.url = kProxiedUrl;
        req.timeout = 10s;
        req.proxy = c.requestProxy;
        auto res = c.client->send(req);
        const std::string what = std::string(c.client == ordinary.get() ? "ordinary" : "direct") +
                                 " proxy=" + c.requestProxy + " no_proxy=" + c.noProxy;
        // Without the proxy the name resolves nowhere, so the request fails.
        ASSERT_EQ(static_cast<bool>(res), c.proxied) << what << ": " << (res ? res->body : res.error());
        if (c.proxied) {  // the proxy was asked for that address (some clients name port 80 in it)
            EXPECT_TRUE(res->body.starts_with("via proxy http://velmo-proxy-test.invalid"))
                << what << ": " << res->body;
            EXPECT_TRUE(res->body.ends_with("/where")) << what << ": " << res->body;
        }
    }
}

}  // namespace
}  // namespace velmo
