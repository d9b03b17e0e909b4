#include "api/api_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "api/handler_pool.h"
#include "api/http_reply.h"
#include "api/request_gate.h"
#include "common/trim.h"
#include "platform/net.h"
#include "platform/processors.h"

namespace velmo::api {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using beast::error_code;
using RequestHeader = http::request_header<>;

constexpr uint64_t kMaxBody = 1 << 20;     // larger request bodies get 413, however they are framed
constexpr uint32_t kMaxHeader = 16 << 10;  // larger request headers get 431
constexpr size_t kMaxBuffered = 64 << 10;  // read buffer: one header, or a stretch of body and chunk framing
constexpr size_t kFirstRead = 4 << 10;     // what one read takes while waiting for a request
constexpr int kBacklog = 511;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Event loops at most. There is one per usable processor but one: the loops' peer (the window's
// browser, or any other local program) runs on the same machine, and a loop for every processor
// only makes the two take turns, which shows as a long tail of slow replies.
constexpr unsigned kMaxLoops = 4;

using Reply = http::response<http::span_body<const char>>;

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes %XX escapes (and '+' for a space in a query); anything malformed stays as it is.
std::string decodePercent(std::string_view in, bool plusIsSpace) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && hexValue(in[i + 1]) >= 0 && hexValue(in[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
            i += 2;
        } else if (in[i] == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += in[i];
        }
    }
    return out;
}

void parseQuery(std::string_view query, std::multimap<std::string, std::string>& params) {
    while (!query.empty()) {
        const size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        std::string key = decodePercent(pair.substr(0, eq), true);
        std::string value = eq == std::string_view::npos ? std::string() : decodePercent(pair.substr(eq + 1), true);
        params.emplace(std::move(key), std::move(value));
    }
}

bool servedMethod(http::verb v) {
    switch (v) {
        case http::verb::get:
        case http::verb::head:
        case http::verb::post:
        case http::verb::put:
        case http::verb::patch:
        case http::verb::delete_:
        case http::verb::options: return true;
        default: return false;
    }
}

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What is wrong with a request header that the parser let through, as the reply to send; or
// nothing. Every such request is answered and its connection closed unread, so that nothing
// smuggled behind it in an ambiguous body can ever be served.
std::optional<Response> framingProblem(const RequestHeader& h) {
    Response res;
    auto fail = [&res](int status, std::string_view message) {
        replyError(res, status, message);
        return std::optional<Response>(std::move(res));
    };
    if (h.version() != 10 && h.version() != 11) return fail(400, "bad request");
    if (h.count(http::field::host) > 1) return fail(400, "bad request");
    // The parser takes repeated equal lengths and lists such as "5, 5"; only one plain number
    // is unambiguous.
    if (h.count(http::field::content_length) > 1) return fail(400, "bad request");
    if (auto it = h.find(http::field::content_length); it != h.end() && !allDigits(trimmed(view(it->value()), kBlanks)))
        return fail(400, "bad request");
    // A transfer coding other than plain "chunked" would leave the body's end to guesswork.
    if (h.count(http::field::transfer_encoding) > 1) return fail(400, "bad request");
    if (auto it = h.find(http::field::transfer_encoding);
        it != h.end() && !equalsIgnoreCase(trimmed(view(it->value()), kBlanks), "chunked"))
        return fail(400, "bad request");
    if (!servedMethod(h.method())) return fail(405, "");
    const std::string_view target = view(h.target());
    if (target.empty() || target.front() != '/') return fail(400, "bad request");
    // Bodies are passed on as sent, never decoded: an encoded one is turned away instead.
    if (auto it = h.find(http::field::content_encoding);
        it != h.end() && !equalsIgnoreCase(trimmed(view(it->value()), kBlanks), "identity"))
        return fail(415, "content encoding not supported");
    return std::nullopt;
}

Request toRequest(const RequestHeader& h) {
    Request out;
    out.method = std::string(view(h.method_string()));
    const std::string_view target = view(h.target());
    const size_t query = target.find('?');
    out.path = decodePercent(target.substr(0, query), false);
    if (query != std::string_view::npos) parseQuery(target.substr(query + 1), out.params);
    for (const auto& field : h)
        out.headers.emplace(std::string(view(field.name_string())), std::string(view(field.value())));
    return out;
}

// A header a handler set that cannot go on the wire as it is: a name or value that would end the
// line early and so start a header (or a body) of its own. Such a header is left out.
bool unsafeField(std::string_view name, std::string_view value) {
    if (name.empty()) return true;
    for (char c : name)
        if (static_cast<unsigned char>(c) <= ' ' || c == ':' || c == 0x7f) return true;
    return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool isParseError(const error_code& ec) { return ec.category() == make_error_code(http::error::bad_target).category(); }

}  // namespace

// The I/O side: a few event loops, each a thread that runs the sockets placed on it; handlers run
// on the pool, or on the connection's loop for the reads that never wait. Reading and writing are
// Beast's: a request header with http::async_read_header, its body with http::async_read, every
// reply with http::async_write.
//
// The first loop accepts; each new connection goes to the loop with the fewest. One loop alone
// serves about half of what nginx does on the same machine from 16 keep-alive connections on.
//
// Time limits are kept per connection as a deadline that its loop's sweep checks a few times per
// limit, instead of a timer armed for each read and write: a request then costs no timer system
// calls.
class ApiServer::Engine {
public:
    class Connection;
    class Loop;
    class Admission;
    using Clock = std::chrono::steady_clock;

    Engine(const ApiServer& server, ServerLimits limits);
    ~Engine();

    void start();
    void stop();

    tcp::acceptor& acceptor() { return acceptor_; }
    size_t waitingRequests() const { return pool_.queuedCount(); }

private:
    void accept();
    // The loop with the fewest connections.
    Loop& leastBusy();

    const std::chrono::milliseconds sweepEvery_;
    // Before the loops: the connections they destroy still sign out of it.
    std::unique_ptr<Admission> admission_;
    // Loops are declared before what uses them, and so destroyed after it; destroying a loop
    // closes every connection still on it. The first loop is destroyed before the others: an
    // accept still pending on it holds a socket made for another loop.
    std::vector<std::unique_ptr<Loop>> others_;
    std::unique_ptr<Loop> first_;
    tcp::acceptor acceptor_;
    net::steady_timer acceptRetry_;
    HandlerPool pool_;
    const ApiServer& server_;
    const ServerLimits limits_;
};

// One event loop: a context run by a thread of its own, the connections placed on it, and the
// sweep that closes those that overrun a limit.
class ApiServer::Engine::Loop {
public:
    explicit Loop(std::chrono::milliseconds sweepEvery) : sweepEvery_(sweepEvery) {}

    void start() {
        if (thread_.joinable()) return;
        thread_ = std::jthread([this] {
            // Nothing below throws; should it ever, serving goes on.
            for (;;) {
                try {
                    ioc_.run();
                    return;
                } catch (...) {}
            }
        });
    }

    void stop() {
        ioc_.stop();  // a run() that has not begun yet returns at once
        if (thread_.joinable()) thread_.join();
    }

    bool running() const { return thread_.joinable(); }
    int connections() const { return open_.load(std::memory_order_relaxed); }
    net::io_context& context() { return ioc_; }

    // Counts a connection placed on this loop until it is destroyed.
    void opened() { open_.fetch_add(1, std::memory_order_relaxed); }
    void closed() { open_.fetch_sub(1, std::memory_order_relaxed); }

    // Keeps `connection` under the sweep; on this loop's thread only.
    void watch(const std::shared_ptr<Connection>& connection);

private:
    void sweep();
    void sweepLater();

    // Before the context: connections its destruction ends still count themselves out here.
    std::atomic<int> open_{0};
    net::io_context ioc_{1};
    // Keeps the loop up while it has nothing to do.
    net::executor_work_guard<net::io_context::executor_type> idle_{net::make_work_guard(ioc_)};
    net::steady_timer sweepTimer_{ioc_};
    std::vector<std::weak_ptr<Connection>> watched_;  // this loop's thread only
    bool sweeping_ = false;
    const std::chrono::milliseconds sweepEvery_;
    std::jthread thread_;
};

// Who may hold a connection. Until a connection has carried this run's token it is "unproven":
// anybody on the machine can open those, so they are capped per client address and in all, and
// past a cap the oldest of them is closed to make room for the newcomer. Whoever floods the
// server churns through their own connections, while the page's, which send their request at
// once, get through and are then proven; proven connections count only against the overall cap.
class ApiServer::Engine::Admission {
public:
    explicit Admission(const ServerLimits& limits) : limits_(limits) {}

    // Takes `connection` in, from `address`. False when there is no room (every place is held
    // by a proven connection): the caller closes it. Connections to close to make room are
    // added to `evicted`.
    bool admit(const std::shared_ptr<Connection>& connection, std::vector<std::shared_ptr<Connection>>& evicted);
    // The connection carried the token: no longer one of the unproven.
    void prove(Connection& connection);
    // The connection is going away.
    void leave(Connection& connection);

private:
    struct Entry {
        std::weak_ptr<Connection> connection;
        Connection* key = nullptr;
        std::uint64_t serial = 0;  // order of admission, across addresses
    };
    using Queue = std::deque<Entry>;

    void evictOldest(Queue& queue, std::vector<std::shared_ptr<Connection>>& evicted);
    Queue* oldestQueue();
    void forget(Connection& connection);

    const ServerLimits limits_;
    std::mutex mutex_;  // guards every field below, and each connection's admission fields
    std::size_t total_ = 0;
    std::size_t unproven_ = 0;
    std::uint64_t nextSerial_ = 0;
    std::map<std::string, Queue> unprovenByAddress_;  // oldest first
};

// One client connection. Its socket, buffer, parser, reply and deadline are used on its loop's
// thread only; while its handler runs on the pool, nothing else touches the connection until
// the reply is posted back.
class ApiServer::Engine::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, Engine& engine, Loop& loop, std::string address)
        : address_(std::move(address)), socket_(std::move(socket)), engine_(engine), loop_(loop) {
        loop_.opened();
    }
    ~Connection() {
        engine_.admission_->leave(*this);
        loop_.closed();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void start() { awaitRequest(); }

    // Closes the connection when its current wait has overrun its limit.
    void closeIfOverdue(Clock::time_point now) {
        if (now >= deadline_) close();
    }
    bool isOpen() const { return socket_.is_open(); }
    // Closes the connection on its own loop; from any thread.
    void closeSoon() {
        net::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
    }

    // The client's address; set once.
    const std::string address_;
    // Guarded by the admission's lock: counted in its totals; proven (carried the token).
    bool admitted_ = false;
    bool proven_ = false;

private:
    enum class Phase { Idle, Header, Body };

    struct Served {
        Response response;
        std::function<void()> after;  // runs on the pool once the reply is sent
    };

    void awaitRequest() {
        parser_.emplace();
        parser_->header_limit(kMaxHeader);
        parser_->body_limit(kMaxBody);
        // Whatever the last request was, a reply to this one is framed for this one alone.
        version_ = 11;
        head_ = false;
        if (buffer_.size() > 0) {  // the next request came along with the last
            startPhase(Phase::Header);
            return readHeader();
        }
        // The idle limit runs until the next request's first bytes, the header limit from
        // there: a reader of the whole header at once could not tell the two apart.
        startPhase(Phase::Idle);
        socket_.async_read_some(buffer_.prepare(kFirstRead), [self = shared_from_this()](error_code ec, size_t n) {
            if (ec) return self->close();  // gone (nothing begun to answer), or closed by the sweep
            self->buffer_.commit(n);
            self->startPhase(Phase::Header);
            self->readHeader();
        });
    }

    void startPhase(Phase phase) {
        const auto& l = engine_.limits_;
        expireAfter(phase == Phase::Idle ? l.idle : phase == Phase::Header ? l.header : l.body);
        if (!firstDone_) deadline_ = std::min(deadline_, acceptedAt_ + l.first);
    }

    void expireAfter(std::chrono::milliseconds limit) { deadline_ = Clock::now() + limit; }
    void expireNever() { deadline_ = Clock::time_point::max(); }

    void readHeader() {
        http::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
            if (ec) return self->readFailed(ec);
            self->onHeader();
        });
    }

    // Checks a complete request header, then reads the body (after a 100 Continue when the
    // client waits for one) or serves at once. A request that is refused is answered and its
    // connection closed unread.
    void onHeader() {
        const RequestHeader& h = parser_->get();
        version_ = h.version();
        head_ = h.method() == http::verb::head;
        if (auto problem = framingProblem(h)) return refuse(std::move(*problem));
        request_ = toRequest(h);
        const Route& route = engine_.server_.routeFor(request_.path);
        const ApiToken* token = engine_.server_.token_ ? &*engine_.server_.token_ : nullptr;
        if (refusalOf(request_, engine_.server_.port_, route.access, token) != Refusal::None) {
            Response res;
            replyError(res, 403, "forbidden");
            return refuse(std::move(res));
        }
        firstDone_ = true;
        if (token && carriesToken(request_, Access::Token, token)) engine_.admission_->prove(*this);
        if (parser_->is_done()) return runHandler();
        startPhase(Phase::Body);
        if (equalsIgnoreCase(trimmed(view(h[http::field::expect]), kBlanks), "100-continue")) {
            interim_.emplace(http::status::continue_, 11);
            http::async_write(socket_, *interim_, [self = shared_from_this()](error_code ec, size_t) {
                if (ec) return self->close();
                self->readBody();
            });
            return;
        }
        readBody();
    }

    void readBody() {
        http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
            if (ec) return self->readFailed(ec);
            self->runHandler();
        });
    }

    void readFailed(const error_code& ec) {
        if (ec == http::error::body_limit) {
            Response res;
            replyError(res, 413, "request body too large");
            return refuse(std::move(res));
        }
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            Response res;
            replyError(res, 431, "request header too large");
            return refuse(std::move(res));
        }
        // The client ended the connection in the middle of a request, or the sweep closed it:
        // nobody to answer.
        if (!isParseError(ec) || ec == http::error::end_of_stream || ec == http::error::partial_message) return close();
        Response res;
        replyError(res, 400, "bad request");
        refuse(std::move(res));
    }

    void runHandler() {
        request_.body = std::move(parser_->get().body());
        const bool keepAlive = parser_->get().keep_alive();
        if (engine_.server_.answersInline(request_)) return write(serve(), keepAlive);
        expireNever();  // a slow handler is no reason to drop its caller
        const bool queued = engine_.pool_.submit([self = shared_from_this(), keepAlive] {
            auto served = self->serve();
            net::post(self->socket_.get_executor(), [self, served = std::move(served), keepAlive]() mutable {
                self->write(std::move(served), keepAlive);
            });
        });
        if (!queued) {
            // Every handler thread is busy and the queue full: a fixed ceiling of threads
            // whatever arrives, and the caller told to come back.
            Response busy;
            replyError(busy, 503, "busy, try again");
            busy.setHeader("Retry-After", "1");
            refuse(std::move(busy));
        }
    }

    // Runs the request's handler.
    Served serve() {
        Served out;
        try {
            engine_.server_.dispatch(request_, out.response);
        } catch (...) {
            out.response = Response{};
            replyError(out.response, 500, "internal error");
        }
        out.after = std::exchange(out.response.afterReply, nullptr);
        return out;
    }

    // Answers a request that will not be served, then closes without reading anything more.
    void refuse(Response res) { write({std::move(res), nullptr}, false); }

    void write(Served served, bool keepAlive) {
        Response& res = served.response;
        reply_.emplace();
        Reply& reply = *reply_;
        reply.version(version_);
        reply.result(static_cast<unsigned>(res.status));
        // The server alone decides the framing headers.
        for (const auto& [name, value] : res.headers) {
            if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding") ||
                equalsIgnoreCase(name, "Connection") || unsafeField(name, value))
                continue;
            reply.insert(beast::string_view(name.data(), name.size()), beast::string_view(value.data(), value.size()));
        }
        body_ = std::move(res.body);
        const std::string_view sent = res.lastingBody.empty() ? std::string_view(body_) : res.lastingBody;
        // A reply to HEAD announces the body a GET would get and carries none.
        reply.content_length(sent.size());
        if (!head_) reply.body() = {sent.data(), sent.size()};
        reply.keep_alive(keepAlive);
        expireAfter(engine_.limits_.write);
        http::async_write(
            socket_, reply,
            [self = shared_from_this(), after = std::move(served.after), keepAlive](error_code ec, size_t) mutable {
                self->reply_.reset();
                if (after) self->engine_.pool_.submitAlways(std::move(after));
                if (ec || !keepAlive) return self->close();
                self->awaitRequest();
            });
    }

    void close() {
        expireNever();
        if (!socket_.is_open()) return;
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        socket_.close(ignored);
    }

    tcp::socket socket_;
    Engine& engine_;
    Loop& loop_;
    beast::flat_buffer buffer_{kMaxBuffered};
    std::optional<http::request_parser<http::string_body>> parser_;
    Clock::time_point deadline_ = Clock::time_point::max();
    const Clock::time_point acceptedAt_ = Clock::now();
    bool firstDone_ = false;  // a request header of this connection has been read and let in
    Request request_;
    unsigned version_ = 11;                                    // of the request being served
    bool head_ = false;                                        // that request is a HEAD: its reply carries no body
    std::optional<http::response<http::empty_body>> interim_;  // a 100 Continue while it is written
    std::optional<Reply> reply_;                               // the reply while it is written
    std::string body_;                                         // the reply's own body while it is written
};

ApiServer::Engine::Engine(const ApiServer& server, ServerLimits limits)
    : sweepEvery_(std::clamp(std::min({limits.idle, limits.header, limits.body, limits.write, limits.first}) / 4,
                             std::chrono::milliseconds(10), std::chrono::milliseconds(1000))),
      admission_(std::make_unique<Admission>(limits)),
      first_(std::make_unique<Loop>(sweepEvery_)),
      acceptor_(first_->context()),
      acceptRetry_(first_->context()),
      pool_(std::chrono::seconds(30), 4, limits.handlerThreads, limits.handlerQueue),
      server_(server),
      limits_(limits) {
    const unsigned loops = limits.loops ? limits.loops : std::clamp(usableProcessors() - 1, 1u, kMaxLoops);
    while (others_.size() + 1 < loops) others_.push_back(std::make_unique<Loop>(sweepEvery_));
}

ApiServer::Engine::~Engine() { stop(); }

void ApiServer::Engine::start() {
    if (first_->running() || !acceptor_.is_open()) return;
    accept();
    first_->start();
    for (auto& loop : others_) loop->start();
}

void ApiServer::Engine::stop() {
    first_->stop();  // from here on nothing is accepted
    for (auto& loop : others_) loop->stop();
    pool_.stop();
}

ApiServer::Engine::Loop& ApiServer::Engine::leastBusy() {
    Loop* least = first_.get();
    for (auto& loop : others_)
        if (loop->connections() < least->connections()) least = loop.get();
    return *least;
}

void ApiServer::Engine::accept() {
    Loop& loop = leastBusy();
    acceptor_.async_accept(loop.context(), [this, &loop](error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
        if (ec) {
            // Out of descriptors or the like: try again shortly instead of spinning.
            acceptRetry_.expires_after(kAcceptRetry);
            acceptRetry_.async_wait([this](error_code e) {
                if (!e) accept();
            });
            return;
        }
        // Replies go out at once; a kept-alive connection must not wait for the peer's ACK.
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        const auto peer = socket.remote_endpoint(ignored);
        auto connection = std::make_shared<Connection>(std::move(socket), *this, loop,
                                                       ignored ? std::string() : peer.address().to_string());
        std::vector<std::shared_ptr<Connection>> evicted;
        const bool admitted = admission_->admit(connection, evicted);
        for (auto& old : evicted) old->closeSoon();
        if (admitted) {
            net::post(loop.context(), [&loop, connection] {
                loop.watch(connection);
                connection->start();
            });
        }
        // Else no room: closed as it goes out of scope, before it was ever read.
        accept();
    });
}

bool ApiServer::Engine::Admission::admit(const std::shared_ptr<Connection>& connection,
                                         std::vector<std::shared_ptr<Connection>>& evicted) {
    std::lock_guard lock(mutex_);
    Queue& mine = unprovenByAddress_[connection->address_];
    if (mine.size() >= limits_.maxUnprovenPerAddress) evictOldest(mine, evicted);
    while (unproven_ > 0 && (unproven_ >= limits_.maxUnproven || total_ >= limits_.maxConnections))
        evictOldest(*oldestQueue(), evicted);
    // Addresses whose connections were all closed here are not kept.
    if (!evicted.empty())
        std::erase_if(unprovenByAddress_,
                      [&](const auto& entry) { return entry.second.empty() && &entry.second != &mine; });
    if (total_ >= limits_.maxConnections) {
        if (mine.empty()) unprovenByAddress_.erase(connection->address_);
        return false;
    }
    ++total_;
    ++unproven_;
    connection->admitted_ = true;
    mine.push_back({connection, connection.get(), nextSerial_++});
    return true;
}

void ApiServer::Engine::Admission::evictOldest(Queue& queue, std::vector<std::shared_ptr<Connection>>& evicted) {
    if (queue.empty()) return;
    Entry oldest = queue.front();
    queue.pop_front();
    --unproven_;
    --total_;
    oldest.key->admitted_ = false;  // its destructor has not run: it would have left the queue
    if (auto connection = oldest.connection.lock()) evicted.push_back(std::move(connection));
}

ApiServer::Engine::Admission::Queue* ApiServer::Engine::Admission::oldestQueue() {
    Queue* oldest = nullptr;
    for (auto& [address, queue] : unprovenByAddress_)
        if (!queue.empty() && (!oldest || queue.front().serial < oldest->front().serial)) oldest = &queue;
    return oldest;
}

void ApiServer::Engine::Admission::forget(Connection& connection) {
    auto found = unprovenByAddress_.find(connection.address_);
    if (found == unprovenByAddress_.end()) return;
    Queue& queue = found->second;
    std::erase_if(queue, [&](const Entry& e) { return e.key == &connection; });
    --unproven_;
    if (queue.empty()) unprovenByAddress_.erase(found);
}

void ApiServer::Engine::Admission::prove(Connection& connection) {
    std::lock_guard lock(mutex_);
    if (!connection.admitted_ || connection.proven_) return;
    connection.proven_ = true;
    forget(connection);
}

void ApiServer::Engine::Admission::leave(Connection& connection) {
    std::lock_guard lock(mutex_);
    if (!connection.admitted_) return;
    connection.admitted_ = false;
    --total_;
    if (!connection.proven_) forget(connection);
}

void ApiServer::Engine::Loop::watch(const std::shared_ptr<Connection>& connection) {
    watched_.push_back(connection);
    if (sweeping_) return;
    sweeping_ = true;
    sweepLater();
}

void ApiServer::Engine::Loop::sweepLater() {
    sweepTimer_.expires_after(sweepEvery_);
    sweepTimer_.async_wait([this](error_code ec) {
        if (!ec) sweep();
    });
}

void ApiServer::Engine::Loop::sweep() {
    const Clock::time_point now = Clock::now();
    std::erase_if(watched_, [now](const std::weak_ptr<Connection>& w) {
        auto connection = w.lock();
        if (!connection) return true;
        connection->closeIfOverdue(now);
        return !connection->isOpen();
    });
    sweeping_ = !watched_.empty();  // no wake-ups while nobody is connected
    if (sweeping_) sweepLater();
}

Handler byMethod(Handler get, Handler post) {
    return [get = std::move(get), post = std::move(post)](const Request& req, Response& res) {
        if (req.method == "GET") return get(req, res);
        if (req.method == "POST") return post(req, res);
        replyError(res, 405, "");
    };
}

ApiServer::ApiServer(std::vector<Route> routes, ServerLimits limits, std::optional<ApiToken> token)
    : routes_(std::move(routes)), token_(std::move(token)), engine_(std::make_unique<Engine>(*this, limits)) {
    for (size_t i = 0; i < routes_.size(); ++i) index_.emplace(routes_[i].path, i);
}

ApiServer::~ApiServer() { stop(); }

Result<std::string> ApiServer::listenOn(int port) {
    if (!engine_) return Error{"server stopped"};
    if (engine_->acceptor().is_open()) return Error{"already listening"};
    auto listener = listenLoopback(port, kBacklog);
    if (!listener) return Error{listener.error()};
    error_code ec;
    engine_->acceptor().assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(listener->handle), ec);
    if (ec) return Error{"listen: " + ec.message()};
    port_ = listener->port;
    return address();
}

Result<std::string> ApiServer::bind(int first, int last, const std::function<void(int, const std::string&)>& busy) {
    for (int port = first; port <= last; ++port) {
        auto address = listenOn(port);
        if (address) return address;
        if (busy) busy(port, "listen tcp 127.0.0.1:" + std::to_string(port) + ": " + address.error());
    }
    return Error{"no free port in " + std::to_string(first) + "-" + std::to_string(last)};
}

Result<std::string> ApiServer::bindAnyPort() {
    auto address = listenOn(0);
    if (!address) return Error{"cannot bind a loopback port: " + address.error()};
    return address;
}

void ApiServer::start() {
    if (engine_) engine_->start();
}

size_t ApiServer::waitingRequests() const { return engine_ ? engine_->waitingRequests() : 0; }

void ApiServer::stop() {
    if (!engine_) return;
    engine_->stop();
    engine_.reset();
}

const Route& ApiServer::routeFor(const std::string& path) const {
    auto it = index_.find(path);
    return routes_[it == index_.end() ? 0 : it->second];
}

void ApiServer::dispatch(const Request& req, Response& res) const { routeFor(req.path).handler(req, res); }

bool ApiServer::answersInline(const Request& req) const {
    return routeFor(req.path).runs == Runs::ReadsInline && (req.method == "GET" || req.method == "HEAD");
}

}  // namespace velmo::api
