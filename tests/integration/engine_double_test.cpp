// The engine double as the client meets it: its command line, its refusal of a configuration
// the real engine refuses, the order in which its ports open, its "/traffic" stream and the
// Clash API's secret. The faster tests trust the double only as far as these hold for the real
// engine too, so every test also runs against sing-box 1.13.12 itself when VELMO_REAL_ENGINE
// names it (inside the test's private network only: a running engine tests its outbounds).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/files.h"
#include "common/json.h"
#include "tests/doubles/engine_double.h"
#include "tests/doubles/client_sandbox.h"
#include "tests/doubles/network_namespace.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A document as the client writes it (127.0.0.1:2080, Clash API 127.0.0.1:9091).
JsonMap clientDocument() {
    auto text = readFile(std::string(VELMO_SOURCE_DIR) + "/tests/golden/config/auto_auto_no_hq.json");
    EXPECT_TRUE(text);
    auto doc = readJson(text ? *text : "");
    EXPECT_TRUE(doc);
    return doc ? *doc : JsonMap{};
}

// A loopback TCP connection, closed with the object.
class Connection {
public:
    explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return connected_; }
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // Reads what arrives within `limit`, until `done` says enough or the peer closes.
    std::string readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done(data_)) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            data_.append(buf, static_cast<size_t>(n));
        }
        return data_;
    }

private:
    int fd_;
    bool connected_ = false;
    std::string data_;
};

bool listening(int port) { return Connection(port).connected(); }

std::string request(const std::string& path, const std::string& extraHeaders = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:9091\r\nConnection: close\r\n" + extraHeaders + "\r\n";
}

const auto wholeReply = [](const std::string&) { return false; };  // read until the double closes
const auto firstTrafficLine = [](const std::string& s) { return s.find("}\n") != std::string::npos; };

enum class Program { Double, RealEngine };

void PrintTo(Program p, std::ostream* os) { *os << (p == Program::Double ? "the engine double" : "sing-box"); }

class EngineDouble : public ::testing::TestWithParam<Program> {
protected:
    void SetUp() override {
        if (GetParam() == Program::Double) return;
        const char* real = std::getenv("VELMO_REAL_ENGINE");
        if (!real || !*real) GTEST_SKIP() << "VELMO_REAL_ENGINE does not name a sing-box 1.13.12 program";
        if (!hasPrivateNetwork()) GTEST_SKIP() << "the real engine runs only inside a private network namespace";
        program = real;
    }

    fs::path writeConfig(const JsonMap& doc, const std::string& name = "config.json") {
        fs::path path = sb.root() / name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << toJson(doc);
        return path;
    }
    int start(const std::vector<std::string>& args) { return sb.spawn(program, args, {}, output); }
    std::string log() const { return slurp(sb.root() / output); }
    // Starts the double on `doc` and waits until its Clash API answers.
    void startServing(const JsonMap& doc) {
        int pid = start({"run", "-c", writeConfig(doc).string(), "--disable-color"});
        for (int i = 0; i < 1000 && !listening(9091) && sb.running(pid); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(listening(9091)) << log();
    }

    bool isDouble() const { return GetParam() == Program::Double; }

    fs::path program = velmo::testing::kEngineDouble;
    ClientSandbox sb;
    std::string output = "engine-double.txt";
};

INSTANTIATE_TEST_SUITE_P(Programs, EngineDouble, ::testing::Values(Program::Double, Program::RealEngine),
                         [](const auto& info) { return info.param == Program::Double ? "Double" : "RealEngine"; });

// The client starts the engine as `run -c <config> --disable-color`; the engine takes the flag
// before or after the command and its flags. The refusal is the one line the engine writes.
TEST_P(EngineDouble, RefusesAConfigurationOnOneFatalLineWhereverTheColourFlagStands) {
    JsonMap doc = clientDocument();
    doc["outbounds"][0]["flow"] = "xtls-rprx-vision-udp443";
    const std::string config = writeConfig(doc).string();
    const std::vector<std::vector<std::string>> commandLines = {
        {"run", "-c", config, "--disable-color"},
        {"--disable-color", "run", "-c", config},
        {"run", "--disable-color", "-c", config},
    };
    for (size_t i = 0; i < commandLines.size(); ++i) {
        output = "refusal-" + std::to_string(i) + ".txt";
        int pid = start(commandLines[i]);
        EXPECT_EQ(sb.waitExit(pid), 1) << i;
        EXPECT_EQ(log(),
                  "FATAL[0000] create service: initialize outbound[0]: unsupported flow: xtls-rprx-vision-udp443\n")
            << i;
    }

    doc = clientDocument();
    doc["route"]["rules"][0]["ip_cidr"] = {"vpn.example.com/32"};
    const std::string named = writeConfig(doc, "named.json").string();
    output = "refusal-cidr.txt";
    EXPECT_EQ(sb.waitExit(start({"run", "-c", named, "--disable-color"})), 1);
    EXPECT_EQ(log(),
              "FATAL[0000] create service: initialize router: parse rule[0]: ipcidr: parse [0]: "
              "netip.ParsePrefix(\"vpn.example.com/32\"): ParseAddr(\"vpn.example.com\"): unexpected character "
              "(at \"vpn.example.com\")\n");

    doc = clientDocument();
    doc["outbounds"][0]["server_port"] = 70000;
    const std::string port = writeConfig(doc, "port.json").string();
    output = "refusal-port.txt";
    EXPECT_EQ(sb.waitExit(start({"run", "-c", port, "--disable-color"})), 1);
    EXPECT_EQ(log(), "FATAL[0000] decode config at " + port +
                         ": outbounds[0].server_port: json: cannot unmarshal number 70000 into Go struct field "
                         "VLESSOutboundOptions.ServerOptions.server_port of type uint16\n");
}

TEST_P(EngineDouble, OpensTheInboundFirstAndTheClashApiAfterIt) {
    int pid = start({"run", "-c", writeConfig(clientDocument()).string(), "--disable-color"});
    bool sawInboundAlone = false;
    bool sawApiAlone = false;
    bool apiOpen = false;
    for (int i = 0; i < 20000 && !apiOpen && sb.running(pid); ++i) {
        // The API first: should both open between the two looks, the API is not seen alone.
        apiOpen = listening(9091);
        bool inboundOpen = listening(2080);
        sawApiAlone = sawApiAlone || (apiOpen && !inboundOpen);
        sawInboundAlone = sawInboundAlone || (inboundOpen && !apiOpen);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(apiOpen) << log();
    EXPECT_FALSE(sawApiAlone);
    // The engine's gap is a few microseconds, too short to be seen from here every time; the
    // double's is long enough that a client that waits only for 2080 meets a closed 9091.
    if (isDouble()) {
        EXPECT_TRUE(sawInboundAlone) << "the Clash API opened together with the inbound";
    }
    const std::string text = log();
    EXPECT_LT(text.find("inbound/mixed[mixed]: tcp server started at 127.0.0.1:2080"),
              text.find("clash-api: restful api listening at 127.0.0.1:9091"));
}

// The engine's "/traffic" handler ticks once a second from the request on; its reply, head
// included, starts at the first tick.
TEST_P(EngineDouble, TrafficStreamStartsAtTheFirstTickAfterTheRequest) {
    startServing(clientDocument());
    Connection api(9091);
    ASSERT_TRUE(api.connected());
    api.send(request("/traffic"));
    EXPECT_EQ(api.readUntil([](const std::string& s) { return !s.empty(); }, 300ms), "")
        << "the stream answered before its first tick";
    std::string reply = api.readUntil(firstTrafficLine, 10s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_NE(reply.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\n\r\n12\r\n{\"up\":0,\"down\":0}\n"), std::string::npos) << reply;
}

struct ApiCase {
    std::string name;
    std::string path;
    std::string headers;
    std::string statusLine;
    std::string body;  // expected at the end of the reply; empty: not looked at
};

// With a secret, every route of the Clash API asks for "Authorization: Bearer <secret>",
// exactly so; a path the API has not is 404 whoever asks.
TEST_P(EngineDouble, ClashApiWithASecretAsksForTheBearerToken) {
    JsonMap doc = clientDocument();
    doc["experimental"]["clash_api"]["secret"] = "5e3c7d";
    startServing(doc);
    const std::string unauthorized = "{\"message\":\"Unauthorized\"}\n";
    const std::vector<ApiCase> cases = {
        {"no_header", "/traffic", "", "HTTP/1.1 401 Unauthorized", unauthorized},
        {"wrong_secret", "/traffic", "Authorization: Bearer 5e3c7e\r\n", "HTTP/1.1 401 Unauthorized", unauthorized},
        {"lower_case_bearer", "/version", "Authorization: bearer 5e3c7d\r\n", "HTTP/1.1 401 Unauthorized",
         unauthorized},
        {"secret_alone", "/", "Authorization: 5e3c7d\r\n", "HTTP/1.1 401 Unauthorized", unauthorized},
        {"hello", "/", "Authorization: Bearer 5e3c7d\r\n", "HTTP/1.1 200 OK", "{\"hello\":\"clash\"}\n"},
        {"version", "/version", "authorization: Bearer 5e3c7d\r\n", "HTTP/1.1 200 OK", ""},
        {"value_trimmed", "/version", "Authorization:   Bearer 5e3c7d  \r\n", "HTTP/1.1 200 OK", ""},
        {"two_blanks_after_bearer", "/version", "Authorization: Bearer  5e3c7d\r\n", "HTTP/1.1 401 Unauthorized",
         unauthorized},
        {"unknown_path", "/nothing", "", "HTTP/1.1 404 Not Found", "404 page not found\n"},
    };
    for (const ApiCase& c : cases) {
        SCOPED_TRACE(c.name);
        Connection api(9091);
        ASSERT_TRUE(api.connected());
        api.send(request(c.path, c.headers));
        std::string reply = api.readUntil(wholeReply, 10s);
        EXPECT_TRUE(reply.starts_with(c.statusLine + "\r\n")) << reply;
        if (!c.body.empty()) {
            EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.body)) << reply;
        }
    }

    Connection stream(9091);
    ASSERT_TRUE(stream.connected());
    stream.send(request("/traffic", "Authorization: Bearer 5e3c7d\r\n"));
    std::string reply = stream.readUntil(firstTrafficLine, 10s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_NE(reply.find("{\"up\":0,\"down\":0}\n"), std::string::npos) << reply;
}

TEST_P(EngineDouble, ClashApiWithoutASecretAsksForNothing) {
    startServing(clientDocument());
    Connection api(9091);
    ASSERT_TRUE(api.connected());
    api.send(request("/version"));
    std::string reply = api.readUntil(wholeReply, 10s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
}

// Behind the double there is no tunnel: the urltest group's connectivity check asked through its
// inbound is answered as a working tunnel's servers answer it, and as a dead one's under the
// tunnel-down fault, so the client's own check of the tunnel means something with the double too.
TEST(EngineDoubleTunnel, TheConnectivityCheckIsAnsweredAsTheTunnelWould) {
    for (const bool down : {false, true}) {
        SCOPED_TRACE(down ? "tunnel-down" : "working");
        ClientSandbox sb;
        JsonMap doc = clientDocument();
        std::string url;
        for (const JsonMap& out : doc["outbounds"])
            if (out.value("type", "") == "urltest") url = out.value("url", "");
        ASSERT_FALSE(url.empty());
        const fs::path config = sb.root() / "config.json";
        std::ofstream(config, std::ios::binary | std::ios::trunc) << toJson(doc);
        sb.env()["VELMO_ENGINE_FAULT"] = down ? "tunnel-down" : "";
        int pid = sb.spawn(velmo::testing::kEngineDouble, {"run", "-c", config.string()}, {}, "double.txt");
        for (int i = 0; i < 1000 && !listening(2080) && sb.running(pid); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(listening(2080));
        Connection c(2080);
        c.send("GET " + url + " HTTP/1.1\r\nHost: cp.cloudflare.com\r\n\r\n");
        const std::string reply = c.readUntil(wholeReply, 5s);
        EXPECT_TRUE(reply.starts_with(down ? "HTTP/1.1 502 " : "HTTP/1.1 204 ")) << reply;
    }
}

}  // namespace
}  // namespace velmo::testing
