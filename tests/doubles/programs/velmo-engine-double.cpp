// The engine double: a stand-in for sing-box in the tests and the demo.
//
//   velmo-engine-double run -c <config.json> [--disable-color]
//
// It reads the configuration as the engine does and refuses what sing-box 1.13.12 refuses (unknown
// keys, bad values, dangling references: one FATAL line and exit code 1, see
// tests/doubles/engine_config_check.h), listens on the configured "mixed" inbound and really
// proxies SOCKS5, HTTP CONNECT and plain HTTP straight to the destination, and then, a moment
// later as the engine does once its outbounds are built, serves the Clash-style API on the
// configured controller: "/traffic" streams one {"up":N,"down":N} line a second with the bytes
// moved in that second, the first a second after the request. A non-empty "secret" makes every
// API route ask for "Authorization: Bearer <secret>" (401 without it), as the engine's does.
// Log lines go to stderr with a time stamp, as sing-box writes them with "timestamp": true; it
// never colours them, so "--disable-color" (taken anywhere on the command line, as the engine
// takes it) changes nothing.
//
// Scripted faults come from the environment:
//   VELMO_ENGINE_FAULT        a fault list applied at every start
//   VELMO_ENGINE_FAULT_FILE   a file of fault lists; each start takes (and removes) the first line
//   VELMO_ENGINE_STARTS_FILE  each start appends "<pid>\n" here
// A fault list is words separated by commas or spaces:
//   exit=CODE               exit at once with CODE (after reading the configuration)
//   exit-after-open-ms=MS   exit MS milliseconds after the inbound port opened
//   no-port                 never open the inbound port (keeps running)
//   tunnel-down             the connectivity check of the urltest group gets 502, as through a
//                           tunnel whose servers are all gone (otherwise it gets 204)
//   die-after-s=S           exit S seconds (fractions allowed) after the start
//   die-on-usr1             exit when SIGUSR1 comes (not on Windows), so a test on a clock of its
//                           own makes the engine crash when it wants to
//   code=CODE               exit code of the timed exits above and of die-on-usr1 (default 1)
//   ignore-sigterm          SIGTERM and SIGINT are ignored (otherwise: clean exit, code 0)
//   start-delay-ms=MS       wait MS milliseconds before opening the port

#include <array>
#include <atomic>
#include <chrono>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it
#include <boost/asio.hpp>

#ifdef _WIN32
// After Asio, which brings winsock2.h in before windows.h can pull in the old winsock.h.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>
#include <sys/stat.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "common/json.h"
#include "tests/doubles/engine_config_check.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

// The most bytes buffered while a request head is incomplete, for proxy and controller connections
// alike. The test is "greater than", so exactly 65536 bytes still pass.
constexpr std::size_t kMaxHead = 64 * 1024;

// ---------------------------------------------------------------- process basics

// One unbuffered write of a whole line, so that lines of the two threads never mix.
void writeStderr(std::string_view line) {
#ifdef _WIN32
    (void)!::_write(2, line.data(), static_cast<unsigned>(line.size()));
#else
    (void)!::write(2, line.data(), line.size());
#endif
}

long processId() {
#ifdef _WIN32
    return static_cast<long>(::_getpid());
#else
    return static_cast<long>(::getpid());
#endif
}

// Both calls fill the local tm instead of the static one behind gmtime(); note that their
// arguments come in opposite order.
std::tm utcTime(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    ::gmtime_s(&tm, &t);
#else
    ::gmtime_r(&t, &tm);
#endif
    return tm;
}

#ifdef _WIN32
// With a length of -1 the count includes the closing NUL: L"ab" gives n = 3, and the result is cut
// back to 2. An n of 1 is an empty text and 0 a failed conversion; both return an empty string.
std::string utf8(const wchar_t* text) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}
#endif

// The command line's arguments after the program name, as UTF-8. On Windows they are taken from
// the UTF-16 command line: the narrow argv holds only what the ANSI code page can spell, and a
// configuration under a user folder with a Cyrillic name must still be found.
std::vector<std::string> commandArguments(int argc, char** argv) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    std::vector<std::string> args;
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    // An empty list fails the argument check in main, which then prints the usage text.
    if (!wide) return args;
    for (int i = 1; i < count; ++i) args.push_back(utf8(wide[i]));
    ::LocalFree(wide);
    return args;
#else
    return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

std::filesystem::path pathFromUtf8(const std::string& text) {
#ifdef _WIN32
    // The length is passed explicitly here, so the count holds no closing NUL and nothing has to
    // be cut off, unlike in utf8(). Building the path from wide characters keeps the ANSI code
    // page out of it.
    std::wstring wide(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0)), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), static_cast<int>(wide.size()));
    return std::filesystem::path(wide);
#else
    return std::filesystem::path(text);
#endif
}

// ---------------------------------------------------------------- logging

void logLine(std::string_view level, std::string_view text) {
    std::tm tm = utcTime(std::time(nullptr));
    char stamp[48];
    std::strftime(stamp, sizeof stamp, "+0000 %Y-%m-%d %H:%M:%S", &tm);
    // The line is put together in full first because writeStderr() must get it in one piece. The
    // stamp's zone is the literal +0000, which is why the time has to be UTC.
    std::string line = std::string(stamp) + " " + std::string(level) + " " + std::string(text) + "\n";
    writeStderr(line);
}

[[noreturn]] void fatal(const std::string& text, int code = 1) {
    writeStderr("FATAL[0000] " + text + "\n");
    // _Exit runs no destructors or exit handlers and need not flush any stream. The message is
    // already out, since writeStderr() does not buffer.
    std::_Exit(code);
}

// May be called from inside a handler while io.run() is active: the process ends on the spot and
// the system closes its sockets. Code 0 is logged as INFO, any other as ERROR.
[[noreturn]] void exitWith(int code, const std::string& why) {
    logLine(code == 0 ? "INFO" : "ERROR", why);
    std::_Exit(code);
}

// ---------------------------------------------------------------- faults

struct Faults {
    std::optional<int> exitNow;
    std::optional<std::chrono::milliseconds> exitAfterOpen;
    bool noPort = false;
    bool tunnelDown = false;
    std::optional<std::chrono::milliseconds> dieAfter;
    int code = 1;
    bool ignoreSigterm = false;
    bool dieOnUsr1 = false;
    std::chrono::milliseconds startDelay{0};
};

bool parseInt(std::string_view text, long long& out) {
    // An empty text has to be refused here: strtoll() would leave `end` on the closing NUL, and
    // the test below would accept it as a number. That same test rejects "12x", where `end` stops
    // at the x. `out` is overwritten even when the result is false.
    if (text.empty()) return false;
    char* end = nullptr;
    std::string s(text);
    out = std::strtoll(s.c_str(), &end, 10);
    return end && *end == '\0';
}

void applyFaultWords(std::string_view list, Faults& f) {
    std::string word;
    auto flush = [&] {
        if (word.empty()) return;
        auto eq = word.find('=');
        std::string key = word.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
        long long n = 0;
        if (key == "exit" && parseInt(value, n)) f.exitNow = static_cast<int>(n);
        else if (key == "exit-after-open-ms" && parseInt(value, n)) f.exitAfterOpen = std::chrono::milliseconds(n);
        else if (key == "no-port") f.noPort = true;
        else if (key == "tunnel-down") f.tunnelDown = true;
        else if (key == "die-after-s") f.dieAfter = std::chrono::milliseconds(static_cast<long long>(std::atof(value.c_str()) * 1000));
        else if (key == "die-after-ms" && parseInt(value, n)) f.dieAfter = std::chrono::milliseconds(n);
        else if (key == "code" && parseInt(value, n)) f.code = static_cast<int>(n);
        else if (key == "ignore-sigterm") f.ignoreSigterm = true;
        else if (key == "die-on-usr1") f.dieOnUsr1 = true;
        else if (key == "start-delay-ms" && parseInt(value, n)) f.startDelay = std::chrono::milliseconds(n);
        else logLine("WARN", "engine double: unknown fault word \"" + word + "\"");
        word.clear();
    };
    for (char c : list) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') flush();
        else word.push_back(c);
    }
    flush();
}

// Takes the first line of the fault file away, under an exclusive lock so that two starts never
// take the same line.
#ifdef _WIN32
// Windows: the file opened with no sharing at all is the lock; a start that finds it open
// elsewhere tries again shortly.
std::string takeFaultLine(const char* path) {
    int fd = -1;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        errno_t e = ::_sopen_s(&fd, path, _O_RDWR | _O_BINARY | _O_NOINHERIT, _SH_DENYRW, _S_IREAD | _S_IWRITE);
        if (e == 0) break;
        if (e != EACCES) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0) return {};
    std::string all;
    char buf[4096];
    int n;
    while ((n = ::_read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    auto nl = all.find('\n');
    std::string first = all.substr(0, nl);
    std::string rest = nl == std::string::npos ? "" : all.substr(nl + 1);
    (void)::_chsize_s(fd, 0);
    (void)::_lseek(fd, 0, SEEK_SET);
    (void)!::_write(fd, rest.data(), static_cast<unsigned>(rest.size()));
    ::_close(fd);
    if (!first.empty() && first.back() == '\r') first.pop_back();
    return first;
}
#else
std::string takeFaultLine(const char* path) {
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return {};
    struct flock lk {};
    lk.l_type = F_WRLCK;
    ::fcntl(fd, F_SETLKW, &lk);
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    auto nl = all.find('\n');
    std::string first = all.substr(0, nl);
    std::string rest = nl == std::string::npos ? "" : all.substr(nl + 1);
    ::ftruncate(fd, 0);
    ::lseek(fd, 0, SEEK_SET);
    (void)!::write(fd, rest.data(), rest.size());
    ::close(fd);
    return first;
}
#endif

Faults readFaults() {
    Faults f;
    // The variable is applied before the file, so the file's line wins where both set a value:
    // code=2 here and code=5 there give 5. A flag such as no-port set here stays on, because no
    // word turns it off.
    if (const char* v = std::getenv("VELMO_ENGINE_FAULT"); v && *v) applyFaultWords(v, f);
    if (const char* p = std::getenv("VELMO_ENGINE_FAULT_FILE"); p && *p) applyFaultWords(takeFaultLine(p), f);
    return f;
}

// ---------------------------------------------------------------- addresses

struct HostPort {
    // Without the brackets of an IPv6 literal; the port stays decimal text because the resolver
    // takes it that way.
    std::string host;
    std::string port;
};

// "host:port", "[v6]:port"; `defaultPort` when there is no port.
std::optional<HostPort> splitHostPort(std::string_view text, std::string_view defaultPort = {}) {
    HostPort hp;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // In "[::1]:9090" the bracket closes at index 4, so the host is "::1" and ":9090" remains
        // for the port. Anything but a colon after the bracket is refused.
        hp.host = std::string(text.substr(1, close - 1));
        text.remove_prefix(close + 1);
        if (text.empty()) hp.port = std::string(defaultPort);
        else if (text.starts_with(':')) hp.port = std::string(text.substr(1));
        else return std::nullopt;
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            hp.host = std::string(text);
            hp.port = std::string(defaultPort);
        } else {
            hp.host = std::string(text.substr(0, colon));
            hp.port = std::string(text.substr(colon + 1));
        }
    }
    long long n = 0;
    // Ports run from 1 to 65535. A missing port without a default fails too, since parseInt()
    // refuses an empty text.
    if (hp.host.empty() || !parseInt(hp.port, n) || n <= 0 || n > 65535) return std::nullopt;
    return hp;
}

// ---------------------------------------------------------------- traffic counters

struct Counters {
    // Running totals since the start, never reset: Controller::tick() takes differences, so
    // setting them back would make its unsigned subtraction wrap.
    std::atomic<std::uint64_t> up{0};    // client to destination
    std::atomic<std::uint64_t> down{0};  // destination to client
};

// ---------------------------------------------------------------- proxy connection

// The urltest group's connectivity check, asked through the inbound, is answered by the double
// as the servers of a working tunnel would answer it (204), or with 502 under the tunnel-down
// fault: behind the double there is no tunnel, and the check's address is out of a test's reach.
// Both are set once at start, before any connection.
std::string& checkUrl() {
    static std::string url;
    return url;
}
bool& tunnelDown() {
    static bool down = false;
    return down;
}

class ProxyConnection : public std::enable_shared_from_this<ProxyConnection> {
public:
    // The object must be owned by a shared_ptr before start(), because the operations call
    // shared_from_this(). Each pending handler holds a reference, and the connection is destroyed
    // when the last one lets go. Client, server and resolver share one executor.
    ProxyConnection(tcp::socket client, Counters& counters)
        : client_(std::move(client)), server_(client_.get_executor()), resolver_(client_.get_executor()),
          counters_(counters) {}

    void start() { readHead(); }

private:
    // How far the client's opening has been understood. It outlives single reads, so parse()
    // resumes at the right step after more bytes arrive. First is left as soon as one byte is
    // there; SOCKS then passes through two steps, while HTTP has one.
    enum class Stage { First, SocksGreeting, SocksRequest, HttpHead };

    void readHead() {
        // Reads whatever is available, adds it to head_ and parses again; a step that finds its
        // message incomplete comes back here. On a read error no new operation is started, so the
        // last reference goes and the sockets close.
        auto self = shared_from_this();
        client_.async_read_some(asio::buffer(chunk_), [this, self](error_code ec, std::size_t n) {
            if (ec) return;
            head_.append(chunk_.data(), n);
            if (head_.size() > kMaxHead) return fail("HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n\r\n");
            parse();
        });
    }

    void parse() {
        if (stage_ == Stage::First) {
            if (head_.empty()) return readHead();
            // A SOCKS5 client opens with version byte 5, which cannot begin an HTTP method, so one
            // byte settles the protocol on the shared port.
            stage_ = static_cast<unsigned char>(head_[0]) == 0x05 ? Stage::SocksGreeting : Stage::HttpHead;
        }
        switch (stage_) {
            case Stage::SocksGreeting: return socksGreeting();
            case Stage::SocksRequest: return socksRequest();
            case Stage::HttpHead: return httpHead();
            case Stage::First: break;
        }
    }

    // --- SOCKS5
    void socksGreeting() {
        if (head_.size() < 2) return readHead();
        // The greeting is version, count, then that many method bytes. For 05 02 00 02 the count
        // is 2, four bytes are needed, and 00 (no authentication) is found among the last two.
        // Erasing just those four keeps a request the client sent without waiting.
        std::size_t methods = static_cast<unsigned char>(head_[1]);
        if (head_.size() < 2 + methods) return readHead();
        bool noAuth = head_.substr(2, methods).find('\0') != std::string::npos;
        head_.erase(0, 2 + methods);
        // Method FF tells the client that none of its offers is acceptable.
        if (!noAuth) return fail(std::string("\x05\xff", 2));
        stage_ = Stage::SocksRequest;
        auto self = shared_from_this();
        // The length is given because the second byte is NUL and would end a plain C string. The
        // text sits in a member since the buffer has to stay valid until the asynchronous write is
        // done.
        reply_ = std::string("\x05\x00", 2);
        asio::async_write(client_, asio::buffer(reply_), [this, self](error_code ec, std::size_t) {
            // Goes to parse() rather than readHead(), since the request may already be in head_
            // and waiting for more bytes could then hang.
            if (!ec) parse();
        });
    }

    void socksRequest() {
        // Five bytes reach the first address byte, which is the length when the address is a name
        // (type 3). A name of 11 bytes thus needs 4 + 1 + 11 + 2 = 18 bytes in all.
        if (head_.size() < 5) return readHead();
        auto byte = [this](std::size_t i) { return static_cast<unsigned char>(head_[i]); };
        // An empty answer closes the connection without sending a byte.
        if (byte(0) != 0x05) return fail({});
        std::size_t need = 0;
        std::string host;
        switch (byte(3)) {
            case 0x01: need = 4 + 4 + 2; break;
            case 0x03: need = 4 + 1 + byte(4) + 2; break;
            case 0x04: need = 4 + 16 + 2; break;
            default: return fail(std::string("\x05\x08\x00\x01\0\0\0\0\0\0", 10));
        }
        if (head_.size() < need) return readHead();
        if (byte(3) == 0x01) {
            asio::ip::address_v4::bytes_type b;
            for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = byte(4 + static_cast<std::size_t>(i));
            host = asio::ip::address_v4(b).to_string();
        } else if (byte(3) == 0x03) {
            host = head_.substr(5, byte(4));
        } else {
            asio::ip::address_v6::bytes_type b;
            for (int i = 0; i < 16; ++i) b[static_cast<std::size_t>(i)] = byte(4 + static_cast<std::size_t>(i));
            host = asio::ip::address_v6(b).to_string();
        }
        // The port is the last two bytes, high byte first: 01 BB is 1 * 256 + 187 = 443.
        int port = byte(need - 2) * 256 + byte(need - 1);
        // Read before the erase below, which removes the command byte. Bytes after the request
        // stay in head_ and later go to the destination.
        bool connect = byte(1) == 0x01;
        head_.erase(0, need);
        if (!connect) return fail(std::string("\x05\x07\x00\x01\0\0\0\0\0\0", 10));
        // Capturing `this` alone is enough: dial() calls this from handlers that hold a shared
        // reference. The reply waits for the outcome, so the client learns of a failed connection
        // as code 5 instead of a false success.
        dial(host, std::to_string(port), [this](bool ok) {
            if (!ok) return fail(std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10));
            reply_ = std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10);
            answerAndRelay();
        });
    }

    // --- HTTP
    void httpHead() {
        auto end = head_.find("\r\n\r\n");
        if (end == std::string::npos) return readHead();
        std::string rest = head_.substr(end + 4);
        std::istringstream lines(head_.substr(0, end + 2));
        std::string requestLine;
        std::getline(lines, requestLine);
        if (!requestLine.empty() && requestLine.back() == '\r') requestLine.pop_back();
        std::istringstream parts(requestLine);
        std::string method, target, version;
        parts >> method >> target >> version;
        if (method.empty() || target.empty() || !version.starts_with("HTTP/"))
            return fail("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");

        if (method == "CONNECT") {
            auto hp = splitHostPort(target);
            if (!hp) return fail("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
            head_ = rest;
            return dial(hp->host, hp->port, [this](bool ok) {
                if (!ok) return fail("HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n");
                reply_ = "HTTP/1.1 200 Connection established\r\n\r\n";
                answerAndRelay();
            });
        }

        if (!checkUrl().empty() && target == checkUrl()) {
            logLine("INFO", "outbound/urltest[proxy]: outbound connection to the connectivity check " + target);
            return fail(tunnelDown() ? "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n"
                                     : "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
        }
        constexpr std::string_view scheme = "http://";
        if (!target.starts_with(scheme)) return fail("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
        std::string_view afterScheme = std::string_view(target).substr(scheme.size());
        auto slash = afterScheme.find('/');
        std::string_view authority = afterScheme.substr(0, slash);
        std::string path = slash == std::string_view::npos ? "/" : std::string(afterScheme.substr(slash));
        auto hp = splitHostPort(authority, "80");
        if (!hp) return fail("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");

        std::string forwarded = method + " " + path + " " + version + "\r\n";
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            std::string name = line.substr(0, line.find(':'));
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (name.starts_with("proxy-")) continue;
            forwarded += line + "\r\n";
        }
        forwarded += "\r\n";
        head_ = forwarded + rest;
        dial(hp->host, hp->port, [this](bool ok) {
            if (!ok) return fail("HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n");
            reply_.clear();
            answerAndRelay();
        });
    }

    // --- common
    template <class Then>
    void dial(const std::string& host, const std::string& port, Then then) {
        auto self = shared_from_this();
        resolver_.async_resolve(host, port, [this, self, then, host, port](error_code ec, tcp::resolver::results_type results) {
            if (ec) {
                logLine("ERROR", "outbound/direct[direct]: resolve " + host + ": " + ec.message());
                return then(false);
            }
            asio::async_connect(server_, results, [self, then, host, port](error_code ec2, const tcp::endpoint&) {
                if (ec2) {
                    logLine("ERROR", "outbound/direct[direct]: dial tcp " + host + ":" + port + ": " + ec2.message());
                    return then(false);
                }
                logLine("INFO", "outbound/direct[direct]: outbound connection to " + host + ":" + port);
                then(true);
            });
        });
    }

    // Writes reply_ to the client (if any) and head_ (bytes already read) to the destination,
    // then moves bytes both ways until each side has finished.
    void answerAndRelay() {
        // The reply is written in full before either pipe starts, so tunnelled bytes cannot
        // overtake it. Likewise head_ reaches the destination before newly read client bytes do.
        auto self = shared_from_this();
        asio::async_write(client_, asio::buffer(reply_), [this, self](error_code ec, std::size_t) {
            if (ec) return;
            asio::async_write(server_, asio::buffer(head_), [this, self](error_code ec2, std::size_t n) {
                if (ec2) return;
                // Bytes read during the handshake count as upload too. For plain HTTP that is the
                // size of the rebuilt head, not of the one the client sent.
                counters_.up += n;
                pipe(client_, server_, up_, counters_.up);
                pipe(server_, client_, down_, counters_.down);
            });
        });
    }

    // Moves one direction: a read, the write of those bytes, then the same again. Reading waits
    // for the write, so a slow receiver holds the sender back and `buf` is not overwritten while
    // in use. Both directions run at once and therefore need separate buffers. The references
    // point to members, which `self` keeps alive.
    void pipe(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buf, std::atomic<std::uint64_t>& counter) {
        auto self = shared_from_this();
        from.async_read_some(asio::buffer(buf), [this, self, &from, &to, &buf, &counter](error_code ec, std::size_t n) {
            if (ec) {
                error_code ignored;
                // An ended read closes just the sending half of the other side. A client that has
                // finished its request can still receive the response through the opposite pipe.
                to.shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            asio::async_write(to, asio::buffer(buf.data(), n), [this, self, &from, &to, &buf, &counter](error_code ec2, std::size_t written) {
                if (ec2) {
                    // A failed write leaves this direction useless. Closing both sockets also ends
                    // the opposite pipe's pending operation, so the connection does not linger.
                    error_code ignored;
                    from.close(ignored);
                    to.close(ignored);
                    return;
                }
                counter += written;
                pipe(from, to, buf, counter);
            });
        });
    }

    void fail(std::string answer) {
        auto self = shared_from_this();
        // Moved into the member so that the bytes outlive this call. The connection is closed
        // afterwards even if the write failed.
        reply_ = std::move(answer);
        asio::async_write(client_, asio::buffer(reply_), [this, self](error_code, std::size_t) {
            error_code ignored;
            client_.shutdown(tcp::socket::shutdown_both, ignored);
            client_.close(ignored);
        });
    }

    // Must stay declared before server_ and resolver_: members are initialised in this order, and
    // both take their executor from client_.
    tcp::socket client_;
    tcp::socket server_;
    tcp::resolver resolver_;
    Counters& counters_;
    Stage stage_ = Stage::First;
    std::array<char, 4096> chunk_{};
    // Client bytes received but not yet consumed; when dialling succeeds, whatever it holds is
    // sent to the destination first.
    std::string head_;
    std::string reply_;
    std::array<char, 16384> up_{};
    std::array<char, 16384> down_{};
};

// ---------------------------------------------------------------- Clash-style API

// The controller's routes. Each "/traffic" request gets a ticker of its own, as the engine's
// handler does: the first line (and with it the reply's head, which Go writes with the first
// body bytes) a second after the request, then one a second, each with the bytes moved since the
// previous one. Only routes the engine serves exist: anything else is 404 before any secret is
// asked for, a route with the wrong method 405.
class ControllerConnection : public std::enable_shared_from_this<ControllerConnection> {
public:
    ControllerConnection(tcp::socket socket, Counters& counters, const std::string& secret)
        : socket_(std::move(socket)), counters_(counters), secret_(secret), ticker_(socket_.get_executor()) {}

    void start() { read(); }

private:
    void read() {
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(chunk_), [this, self](error_code ec, std::size_t n) {
            if (ec) return;
            head_.append(chunk_.data(), n);
            if (head_.size() > kMaxHead) return close();
            auto end = head_.find("\r\n\r\n");
            if (end == std::string::npos) return read();
            answer(head_.substr(0, end + 2));
        });
    }

    // The value of header `name` (compared without regard to case), or empty.
    static std::string header(const std::string& head, std::string_view name) {
        std::istringstream lines(head);
        std::string line;
        std::getline(lines, line);  // the request line
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto colon = line.find(':');
            if (colon == std::string::npos || colon != name.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < colon; ++i)
                same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                                   std::tolower(static_cast<unsigned char>(name[i]));
            if (!same) continue;
            std::size_t from = line.find_first_not_of(" \t", colon + 1);
            if (from == std::string::npos) return {};
            return line.substr(from, line.find_last_not_of(" \t") + 1 - from);  // trimmed, as Go reads it
        }
        return {};
    }

    void reply(const std::string& status, const std::string& type, const std::string& body,
               const std::string& extra = {}) {
        std::string head = "HTTP/1.1 " + status + "\r\n";
        if (!type.empty()) head += "Content-Type: " + type + "\r\n";
        queue_.push_back(head + extra + "Content-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body);
        closeAfterWrite_ = true;
        writeNext();
    }

    void answer(const std::string& head) {
        std::istringstream line(head.substr(0, head.find("\r\n")));
        std::string method, target;
        line >> method >> target;
        const std::string path = target.substr(0, target.find('?'));
        if (path != "/" && path != "/version" && path != "/traffic")
            return reply("404 Not Found", "text/plain; charset=utf-8", "404 page not found\n");
        if (method != "GET") return reply("405 Method Not Allowed", "", "", "Allow: GET\r\n");
        if (!secret_.empty() && header(head, "Authorization") != "Bearer " + secret_) {
            logLine("INFO", "clash-api: unauthorized request for " + path);
            return reply("401 Unauthorized", "application/json", "{\"message\":\"Unauthorized\"}\n");
        }
        if (path == "/") return reply("200 OK", "application/json", "{\"hello\":\"clash\"}\n");
        if (path == "/version")
            return reply("200 OK", "application/json",
                         "{\"meta\":true,\"premium\":true,\"version\":\"sing-box 1.13.12 (engine double)\"}\n");
        logLine("INFO", "clash-api: traffic subscriber connected");
        lastUp_ = counters_.up.load();
        lastDown_ = counters_.down.load();
        nextTick_ = std::chrono::steady_clock::now();
        tick();
        watchClose();
    }

    void tick() {
        nextTick_ += 1s;
        ticker_.expires_at(nextTick_);
        auto self = shared_from_this();
        ticker_.async_wait([this, self](error_code ec) {
            if (ec || !socket_.is_open()) return;
            std::uint64_t up = counters_.up.load(), down = counters_.down.load();
            std::string line = "{\"up\":" + std::to_string(up - lastUp_) + ",\"down\":" + std::to_string(down - lastDown_) + "}\n";
            lastUp_ = up;
            lastDown_ = down;
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", line.size());
            std::string chunk = std::string(size) + line + "\r\n";
            if (!headSent_) {
                chunk = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk;
                headSent_ = true;
            }
            queue_.push_back(std::move(chunk));
            if (queue_.size() == 1) writeNext();
            tick();
        });
    }

    // A stream subscriber sends nothing more; a read that ends means the peer went away.
    void watchClose() {
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(chunk_), [this, self](error_code ec, std::size_t) {
            if (ec) return close();
            watchClose();
        });
    }

    void writeNext() {
        if (queue_.empty()) {
            if (closeAfterWrite_) close();
            return;
        }
        auto self = shared_from_this();
        // The buffer points into the front element, so that element stays queued until the write
        // is done. Adding to the back of a deque does not move it.
        asio::async_write(socket_, asio::buffer(queue_.front()), [this, self](error_code ec, std::size_t) {
            if (ec) return close();
            queue_.pop_front();
            writeNext();
        });
    }

    void close() {
        error_code ignored;
        ticker_.cancel();
        socket_.close(ignored);
    }

    tcp::socket socket_;
    Counters& counters_;
    const std::string& secret_;
    asio::steady_timer ticker_;
    std::chrono::steady_clock::time_point nextTick_;
    std::uint64_t lastUp_ = 0;
    std::uint64_t lastDown_ = 0;
    bool headSent_ = false;
    std::array<char, 2048> chunk_{};
    std::string head_;
    std::deque<std::string> queue_;
    bool closeAfterWrite_ = false;
};

// ---------------------------------------------------------------- listeners

template <class OnAccept>
void acceptLoop(tcp::acceptor& acceptor, OnAccept onAccept) {
    // The handler starts the next accept itself, so one is pending as long as the acceptor is
    // open; a single failed accept is skipped. The acceptor is held by reference and must outlive
    // the loop, while the callback is copied into each round.
    acceptor.async_accept([&acceptor, onAccept](error_code ec, tcp::socket socket) {
        if (!ec) onAccept(std::move(socket));
        if (acceptor.is_open()) acceptLoop(acceptor, onAccept);
    });
}

// Opens a listener; a bind failure ends the program the way the engine reports it.
void listenOn(tcp::acceptor& acceptor, asio::io_context& io, const std::string& host, const std::string& port,
              const std::string& what) {
    // One error code runs through all steps, and each step is skipped once it is set, so the
    // message names the first failure. Resolving blocks, which also holds up other handlers when a
    // delayed start calls this from a timer.
    error_code ec;
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, port, ec);
    if (ec || results.empty()) fatal("start service: start " + what + ": listen tcp " + host + ":" + port + ": " + ec.message());
    // Listens on the first resolved address and does not try the others.
    tcp::endpoint ep = *results.begin();
    acceptor.open(ep.protocol(), ec);
#ifndef _WIN32
    // On Windows SO_REUSEADDR would let this listener share a port another program holds;
    // there a closed listener's port is free again without it.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) fatal("start service: start " + what + ": listen tcp " + host + ":" + port + ": bind: " + ec.message());
}

struct EngineSettings {
    HostPort inbound;
    std::string controller;  // "host:port", or empty for no controller
    std::string secret;      // the controller's secret; empty: no authorisation asked for
    std::string checkUrl;    // the urltest group's "url", or empty
};

EngineSettings readSettings(const std::string& configPath) {
    std::ifstream in(pathFromUtf8(configPath), std::ios::binary);
    if (!in) fatal("read config at " + configPath + ": open " + configPath + ": no such file or directory");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (auto check = velmo::testing::checkEngineConfig(text, configPath); !check) fatal(check.error());
    auto doc = velmo::readJson(text);
    if (!doc || !doc->is_object()) fatal("decode config at " + configPath + ": not a JSON object");

    EngineSettings s;
    bool haveInbound = false;
    if (doc->contains("inbounds") && (*doc)["inbounds"].is_array()) {
        for (const auto& in2 : (*doc)["inbounds"]) {
            if (!in2.is_object() || in2.value("type", "") != "mixed") continue;
            s.inbound.host = in2.value("listen", "127.0.0.1");
            s.inbound.port = std::to_string(in2.value("listen_port", 0));
            haveInbound = true;
            break;
        }
    }
    if (!haveInbound) fatal("engine double: the configuration has no mixed inbound");
    if (doc->contains("outbounds") && (*doc)["outbounds"].is_array()) {
        for (const auto& out : (*doc)["outbounds"])
            if (out.is_object() && out.value("type", "") == "urltest" && out.contains("url") && out["url"].is_string())
                s.checkUrl = out["url"].get<std::string>();
    }
    const auto& exp = doc->contains("experimental") ? (*doc)["experimental"] : velmo::JsonMap();
    if (exp.is_object() && exp.contains("clash_api") && exp["clash_api"].is_object()) {
        const auto& api = exp["clash_api"];
        auto text = [&api](const char* key) {
            return api.contains(key) && api[key].is_string() ? api[key].get<std::string>() : std::string();
        };
        s.controller = text("external_controller");
        s.secret = text("secret");
    }
    return s;
}

// The configuration path of `run -c <path>` (also "--config <path>", "-c=<path>"); the engine's
// "--disable-color" may stand anywhere, before or after the command.
std::optional<std::string> configPathOf(std::vector<std::string> args) {
    std::erase(args, std::string("--disable-color"));
    if (args.size() == 2 && args[0] == "run") {
        for (std::string_view flag : {"-c=", "--config="})
            if (args[1].starts_with(flag)) return args[1].substr(flag.size());
    }
    if (args.size() == 3 && args[0] == "run" && (args[1] == "-c" || args[1] == "--config")) return args[2];
    return std::nullopt;
}

// The gap between the inbound opening and the Clash API opening: the engine opens its inbounds
// once the outbounds are built and its API last; a client that waits for 2080 must not assume
// that 9091 answers at the same moment.
constexpr auto kApiAfterInbound = 50ms;

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    (void)::_setmode(2, _O_BINARY);  // lines end in "\n" alone, as the engine writes them
#endif
    std::optional<std::string> configPath = configPathOf(commandArguments(argc, argv));
    if (!configPath) {
        std::fprintf(stderr, "usage: %s run -c <config.json> [--disable-color]\n", argc > 0 ? argv[0] : "sing-box");
        return 1;
    }
    Faults faults = readFaults();
    if (const char* p = std::getenv("VELMO_ENGINE_STARTS_FILE"); p && *p) {
        std::ofstream(p, std::ios::app) << processId() << "\n";
    }
    EngineSettings settings = readSettings(*configPath);
    checkUrl() = settings.checkUrl;
    tunnelDown() = faults.tunnelDown;
    logLine("INFO", "engine double " + std::to_string(processId()) + " started with " + *configPath);
    if (faults.exitNow) exitWith(*faults.exitNow, "engine double: scripted exit " + std::to_string(*faults.exitNow));

    if (faults.ignoreSigterm) {
        std::signal(SIGTERM, SIG_IGN);
        std::signal(SIGINT, SIG_IGN);
    }

    asio::io_context io;
    Counters counters;
    tcp::acceptor inbound(io), api(io);

    asio::signal_set stopSignals(io);
    if (!faults.ignoreSigterm) {
        stopSignals.add(SIGTERM);
        stopSignals.add(SIGINT);
        stopSignals.async_wait([](error_code ec, int) {
            if (!ec) exitWith(0, "sing-box stopped");
        });
    }

    asio::signal_set crashSignal(io);
#ifndef _WIN32
    if (faults.dieOnUsr1) {
        crashSignal.add(SIGUSR1);
        crashSignal.async_wait([&faults](error_code ec, int) {
            if (!ec) exitWith(faults.code, "engine double: scripted crash");
        });
    }
#endif

    asio::steady_timer dieTimer(io), openTimer(io), apiTimer(io), exitAfterOpenTimer(io);
    if (faults.dieAfter) {
        dieTimer.expires_after(*faults.dieAfter);
        dieTimer.async_wait([&faults](error_code ec) {
            if (!ec) exitWith(faults.code, "engine double: scripted crash");
        });
    }

    auto openApi = [&] {
        if (settings.controller.empty()) return;
        const std::string failed = "start service: finish-start clash server: external controller listen error: ";
        auto hp = splitHostPort(settings.controller);
        if (!hp) {
            fatal(failed + "listen tcp: address " + settings.controller +
                  (settings.controller.find(':') == std::string::npos ? ": missing port in address" : ": invalid port"));
        }
        listenOn(api, io, hp->host, hp->port, "clash-api");
        acceptLoop(api, [&counters, &settings](tcp::socket s) {
            std::make_shared<ControllerConnection>(std::move(s), counters, settings.secret)->start();
        });
        logLine("INFO", "clash-api: restful api listening at " + hp->host + ":" + hp->port);
    };

    auto openInbound = [&] {
        listenOn(inbound, io, settings.inbound.host, settings.inbound.port, "inbound/mixed[mixed]");
        acceptLoop(inbound, [&counters](tcp::socket s) { std::make_shared<ProxyConnection>(std::move(s), counters)->start(); });
        logLine("INFO", "inbound/mixed[mixed]: tcp server started at " + settings.inbound.host + ":" + settings.inbound.port);
        apiTimer.expires_after(kApiAfterInbound);
        apiTimer.async_wait([&](error_code ec) {
            if (ec) return;
            openApi();
            logLine("INFO", "sing-box started");
        });
        if (faults.exitAfterOpen) {
            exitAfterOpenTimer.expires_after(*faults.exitAfterOpen);
            exitAfterOpenTimer.async_wait([&faults](error_code ec) {
                if (!ec) exitWith(faults.code, "engine double: scripted exit after the port opened");
            });
        }
    };
    if (faults.noPort) {
        // An engine stuck before its inbounds open has not opened its API either.
        logLine("INFO", "engine double: the inbound port stays closed");
    } else if (faults.startDelay.count() > 0) {
        openTimer.expires_after(faults.startDelay);
        openTimer.async_wait([&](error_code ec) {
            if (!ec) openInbound();
        });
    } else {
        openInbound();
    }

    // Keeps run() busy even when nothing else is scheduled (no-port without a controller).
    auto guard = asio::make_work_guard(io);
    io.run();
    return 0;
}
