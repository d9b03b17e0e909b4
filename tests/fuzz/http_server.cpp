// The local API server fed raw bytes: request line, target, headers, framing (Content-Length,
// chunked, Expect), bodies, pipelined requests and the checks that refuse a request. A real
// server runs in-process on loopback with a small route table (the settings routes are the
// real ones); each input is sent on a fresh connection, whose sending side is then closed, and
// the replies are read until the server closes it (a connection it never closes is a hang,
// which libFuzzer's -timeout reports). "PORT" in the input stands for the port the
// server listens on, so that seeds can carry a Host the server accepts.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "api/api_server.h"
#include "api/settings_routes.h"
#include "settings/settings_store.h"
#include "common/app_dir.h"
#include "api/http_reply.h"
#include "common/json.h"
#include "platform/platform.h"
#include "tests/fuzz/fuzz_support.h"

using namespace velmo;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Server {
    Server() {
        platform = makePosixPlatform(PosixPlatformOptions{root / "registry.json"});
        settings = std::make_unique<SettingsStore>(appDir, *platform);
        using Req = const api::Request&;
        using Res = api::Response&;
        std::vector<api::Route> routes{
            {"/",
             [](Req q, Res r) {
                 // Everything the handler was given, so that it is all read at least once.
                 JsonMap echo{{"method", q.method}, {"path", q.path}, {"body", q.body.size()}};
                 for (const auto& [name, value] : q.params) echo["params"][name] = value;
                 for (const auto& [name, value] : q.headers) echo["headers"][name] = value;
                 api::replyJson(r, echo);
             }},
            {"/api/settings", api::byMethod([this](Req q, Res r) { api::handleSettingsGet(q, r, *settings); },
                                            [this](Req q, Res r) { api::handleSettingsPost(q, r, *settings); })},
            {"/api/after",
             [](Req, Res r) {
                 r.afterReply = [] {};
                 r.status = 204;
             }},
        };
        api::ServerLimits limits;
        limits.idle = 2s;
        limits.header = 2s;
        limits.body = 2s;
        limits.write = 2s;
        server = std::make_unique<api::ApiServer>(std::move(routes), limits);
        if (!server->bindAnyPort()) std::abort();
        server->start();
        port = std::to_string(server->port());
    }
    ~Server() {
        server->stop();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    fs::path root = fuzz::scratchDir("http");
    AppDir appDir{root / "app"};
    std::unique_ptr<Platform> platform;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<api::ApiServer> server;
    std::string port;
};

std::string withPort(std::string_view input, const std::string& port) {
    std::string out;
    out.reserve(input.size() + 16);
    for (size_t i = 0; i < input.size();) {
        if (input.compare(i, 4, "PORT") == 0) {
            out += port;
            i += 4;
        } else {
            out.push_back(input[i++]);
        }
    }
    return out;
}

// Sends `bytes`, closes the sending side and reads until the server closes the connection.
void exchange(int port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    size_t sent = 0;
    char buf[16384];
    bool open = true;
    while (sent < bytes.size()) {
        // The server may answer (and close) before it has read everything: read as we write.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        pollfd p{fd, POLLIN | POLLOUT, 0};
        // A server that neither reads nor answers hangs here, until libFuzzer's -timeout.
        if (::poll(&p, 1, -1) <= 0) continue;
        if (p.revents & POLLIN) {
            const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r <= 0) {
                open = false;
                break;
            }
        }
    }
    ::shutdown(fd, SHUT_WR);
    while (open) {
        pollfd p{fd, POLLIN, 0};
        // The server's own read deadlines are 2 s; a connection it keeps open far longer hangs
        // here, until libFuzzer's -timeout.
        if (::poll(&p, 1, -1) <= 0) continue;
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Server* server = &fuzz::fixture<Server>();
    const std::string bytes = withPort(std::string_view(reinterpret_cast<const char*>(data), size), server->port);
    exchange(server->server->port(), bytes);
    return 0;
}
