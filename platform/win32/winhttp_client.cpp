// The HTTP client on Windows: WinHTTP in its synchronous mode, one session per transport.
//
// WinHTTP's own limits are per step (resolve, connect, send, receive), so the overall time
// limit is kept here twice over: before each blocking call its limits are set to the time that
// remains, and a watchdog closes the request handle when the time is up or a stop is requested,
// which ends a call in progress at once (see Guard). Redirects are followed here, not by WinHTTP, so that
// every target passes the client's redirect rule before it is contacted.

#include "common/trim.h"
#include "common/http_client.h"

#include <windows.h>
#include <shlwapi.h>
#include <winhttp.h>

#include <algorithm>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/json.h"
#include "common/url.h"
#include "platform/win32/win32_text.h"

namespace velmo {
namespace {

using SteadyClock = std::chrono::steady_clock;
using win32::toUtf8;
using win32::toWide;

// Wine's WinHTTP passes a socket's own time-out through as the Winsock code instead of
// ERROR_WINHTTP_TIMEOUT.
constexpr DWORD kSocketTimedOut = 10060;  // WSAETIMEDOUT

std::string errorText(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
        case kSocketTimedOut: return "the operation timed out";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "could not resolve the host name";
        case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect to the server";
        case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset";
        case ERROR_WINHTTP_SECURE_FAILURE: return "TLS failure (the server's certificate was not accepted)";
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "TLS failure (no secure channel to the server)";
        case ERROR_WINHTTP_SECURE_INVALID_CA:
            return "TLS failure (the server's certificate is not from a trusted authority)";
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "TLS failure (the server's certificate names another host)";
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
            return "TLS failure (the server's certificate has expired or is not yet valid)";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's reply is not valid HTTP";
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "only http and https addresses can be fetched";
        case ERROR_WINHTTP_INVALID_URL: return "the address is not a valid URL";
        default: break;
    }
    wchar_t* text = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n > 0 && text ? toUtf8(std::wstring_view(text, n)) : std::string();
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return "WinHTTP error " + std::to_string(code) + (out.empty() ? "" : ": " + out);
}

struct HandleClose {
    void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleClose>;

// The request handle of the exchange in progress, and its cut: when the time is up or a stop is
// requested, a watchdog closes the handle if a WinHTTP call on it is in progress, which ends
// that call at once; between calls it only marks the exchange as cut. Every call goes through
// call(), so a handle is never used once it has been closed.
class Guard {
public:
    Guard(SteadyClock::time_point deadline, bool limited, std::stop_token stop)
        : deadline_(deadline), limited_(limited), stop_(std::move(stop)) {
        if (limited_ || stop_.stop_possible()) watchdog_ = std::jthread([this](std::stop_token done) { watch(done); });
    }
    ~Guard() {
        if (watchdog_.joinable()) {
            watchdog_.request_stop();
            wake_.notify_all();
            watchdog_.join();
        }
        close();
    }

    void attach(HINTERNET request) {
        std::lock_guard lock(mutex_);
        if (request_) WinHttpCloseHandle(request_);
        request_ = request;
    }
    void close() {
        std::lock_guard lock(mutex_);
        if (request_) WinHttpCloseHandle(request_);
        request_ = nullptr;
    }

    // Runs `f` with the request handle; false when `f` fails or the exchange is cut.
    template <class F>
    bool call(F&& f) {
        HINTERNET handle = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (cut_ || fired() || !request_) return false;
            handle = request_;
            inCall_ = true;
        }
        const bool ok = f(handle);
        std::lock_guard lock(mutex_);
        inCall_ = false;
        return ok && !cut_;
    }

    bool timedOut() const { return limited_ && SteadyClock::now() >= deadline_; }
    bool stopped() const { return stop_.stop_requested(); }
    bool fired() const { return timedOut() || stopped(); }

    // What remains of the time limit, for WinHTTP's step limits (0: none).
    int remainingMs() const {
        if (!limited_) return 0;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 1, 0x7fffffff));
    }

private:
    void watch(std::stop_token done) {
        std::unique_lock lock(mutex_);
        std::stop_callback onStop(stop_, [this] { wake_.notify_all(); });
        while (!done.stop_requested() && !fired()) {
            if (limited_)
                wake_.wait_until(lock, done, deadline_, [this] { return stopped(); });
            else
                wake_.wait(lock, done, [this] { return stopped(); });
        }
        if (done.stop_requested()) return;
        cut_ = true;
        if (inCall_ && request_) {
            WinHttpCloseHandle(request_);
            request_ = nullptr;
        }
    }

    SteadyClock::time_point deadline_;
    bool limited_;
    std::stop_token stop_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    HINTERNET request_ = nullptr;  // guarded by mutex_
    bool inCall_ = false;          // guarded by mutex_
    bool cut_ = false;             // guarded by mutex_
    std::jthread watchdog_;
};

struct ProxyChoice {
    std::wstring server;  // "host:port"; empty: no proxy
    std::string error;
};

std::string environment(const char* name) {
    char buffer[2048];
    const DWORD n = GetEnvironmentVariableA(name, buffer, sizeof buffer);
    return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string();
}

// A proxy address as the environment or a request names it ("http://host:port" or "host:port").
ProxyChoice proxyServer(const std::string& address) {
    std::string_view text = address;
    if (auto sep = text.find("://"); sep != std::string_view::npos) {
        std::string scheme(text.substr(0, sep));
        for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (scheme != "http") return {{}, "proxy \"" + address + "\": WinHTTP reaches only http proxies"};
        text.remove_prefix(sep + 3);
    }
    text = text.substr(0, text.find('/'));
    // Credentials in the address are not passed on: WinHTTP takes them separately, and the
    // client's proxies need none.
    if (auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
    if (text.empty()) return {{}, "proxy \"" + address + "\" names no host"};
    return {toWide(text), {}};
}

// Whether NO_PROXY exempts the host: "*", or a list of names each matching the host itself or
// any name under it.
bool exemptFromProxy(std::string_view host) {
    const std::string list = environment("NO_PROXY");
    std::string_view rest = list;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view entry = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
        if (entry == "*") return true;
        if (entry.starts_with('.')) entry.remove_prefix(1);
        if (entry.empty()) continue;
        if (equalsIgnoreCase(host, entry)) return true;
        if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
            equalsIgnoreCase(host.substr(host.size() - entry.size()), entry))
            return true;
    }
    return false;
}

struct Target {
    bool secure = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // path and query
};

std::optional<Target> crack(const std::string& url) {
    const std::wstring wide = toWide(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return std::nullopt;
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return std::nullopt;
    Target t;
    t.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    t.port = parts.nPort;
    t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    t.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (auto hash = t.path.find(L'#'); hash != std::wstring::npos) t.path.resize(hash);
    if (t.path.empty()) t.path = L"/";
    if (t.host.empty()) return std::nullopt;
    return t;
}

// The absolute address a Location header names, resolved against the address just fetched.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
    const std::wstring wideBase = toWide(base), wideLocation = toWide(location);
    DWORD size = 4096;
    std::wstring out(size, L'\0');
    HRESULT hr = UrlCombineW(wideBase.c_str(), wideLocation.c_str(), out.data(), &size, 0);
    if (hr == E_POINTER) {
        out.assign(size + 1, L'\0');
        hr = UrlCombineW(wideBase.c_str(), wideLocation.c_str(), out.data(), &size, 0);
    }
    if (FAILED(hr)) return std::nullopt;
    out.resize(size);
    return toUtf8(out);
}

std::optional<std::wstring> queryHeader(HINTERNET request, DWORD what) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring out(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, out.data(), &size, WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    out.resize(size / sizeof(wchar_t));
    return out;
}

std::vector<std::pair<std::string, std::string>> replyHeaders(HINTERNET request) {
    std::vector<std::pair<std::string, std::string>> out;
    auto raw = queryHeader(request, WINHTTP_QUERY_RAW_HEADERS_CRLF);
    if (!raw) return out;
    const std::string text = toUtf8(*raw);
    std::string_view rest = text;
    bool statusLine = true;
    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        if (statusLine) {
            statusLine = false;
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        out.emplace_back(std::string(trimmed(line.substr(0, colon), kBlanksAndLineEnds)),
                         std::string(trimmed(line.substr(colon + 1), kBlanksAndLineEnds)));
    }
    return out;
}

// What an exchange does with the reply body: a piece at a time; false ends the transfer (the
// sink says why, if it is an error).
struct BodyHandler {
    std::function<bool(std::string_view)> piece;
    std::string refusal;  // set by the handler when it refuses
};

class WinHttpClient final : public HttpClient {
public:
    explicit WinHttpClient(Transport transport) : transport_(transport) {}

    Result<HttpResponse> send(const HttpRequest& request) override {
        HttpResponse response;
        BodyHandler body;
        body.piece = [&](std::string_view data) {
            response.bodyBytes += data.size();
            if (request.discardBody) return true;
            if (response.body.size() + data.size() > request.maxReplyBytes) {
                body.refusal = "reply body larger than " + std::to_string(request.maxReplyBytes) + " bytes";
                return false;
            }
            response.body.append(data);
            return true;
        };
        int status = 0;
        auto done = exchange(request, body, {}, &response.headers, status);
        if (!done) return Error{done.error()};
        response.status = status;
        return response;
    }

    Result<int> streamLines(const HttpRequest& request, const std::function<bool(std::string_view)>& onLine,
                            std::stop_token stop) override {
        std::string pending;
        bool callerEnded = false;
        BodyHandler lines;
        lines.piece = [&](std::string_view data) {
            pending.append(data);
            size_t start = 0;
            for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
                std::string_view line(pending.data() + start, nl - start);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                if (!onLine(line)) {
                    callerEnded = true;
                    return false;
                }
            }
            pending.erase(0, start);
            if (pending.size() > request.maxReplyBytes) {
                lines.refusal = "reply line longer than " + std::to_string(request.maxReplyBytes) + " bytes";
                return false;
            }
            return true;
        };
        bool stopped = false;
        int status = 0;
        auto done = exchange(request, lines, std::move(stop), nullptr, status, &stopped);
        if (callerEnded || stopped) return status;
        if (!done) return Error{done.error()};
        if (!pending.empty()) onLine(pending);
        return status;
    }

private:
    // One request, its redirects and its reply body; `status` is the last status received.
    Status exchange(const HttpRequest& request, BodyHandler& body, std::stop_token stop,
                    std::vector<std::pair<std::string, std::string>>* headersOut, int& status,
                    bool* stoppedOut = nullptr) {
        const bool limited = request.timeout.count() > 0;
        Handle connection;  // outlives the request handle the guard holds
        Guard guard(SteadyClock::now() + request.timeout, limited, std::move(stop));
        auto ended = [&](const std::string& why) -> Status {
            if (guard.stopped()) {
                if (stoppedOut) *stoppedOut = true;
                return Error{"stopped"};
            }
            if (guard.timedOut())
                return fail(request, "timed out after " + std::to_string(request.timeout.count()) + " ms");
            return fail(request, why);
        };
        auto lastError = [&] { return errorText(GetLastError()); };

        std::string url = request.url;
        std::string method = request.method;
        std::optional<std::string> payload = request.body;
        const int redirectLimit = std::min(request.maxRedirects, 10);
        for (int followed = 0;; ++followed) {
            auto target = crack(url);
            if (!target) return fail(request, "only absolute http and https addresses can be fetched");
            guard.close();
            const ProxyChoice proxy = proxyFor(request, url, *target);
            if (!proxy.error.empty()) return fail(request, proxy.error);
            HINTERNET session = sessionFor(proxy.server);
            if (!session) return fail(request, "cannot open a WinHTTP session: " + lastError());
            connection.reset(WinHttpConnect(session, target->host.c_str(), target->port, 0));
            if (!connection) return ended(lastError());
            const std::wstring verb = toWide(method);
            HINTERNET handle =
                WinHttpOpenRequest(connection.get(), verb.c_str(), target->path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, target->secure ? WINHTTP_FLAG_SECURE : 0);
            if (!handle) return ended(lastError());
            guard.attach(handle);

            DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
            const int ms = guard.remainingMs();
            if (!guard.call([&](HINTERNET h) {
                    WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
                    setLimits(h, ms);
                    return true;
                }))
                return ended("stopped");

            std::wstring extra;
            for (const auto& [k, v] : request.headers) extra += toWide(k) + L": " + toWide(v) + L"\r\n";
            if (!extra.empty() && !guard.call([&](HINTERNET h) {
                    return WinHttpAddRequestHeaders(h, extra.c_str(), static_cast<DWORD>(extra.size()),
                                                    WINHTTP_ADDREQ_FLAG_ADD) != FALSE;
                }))
                return ended(lastError());

            const DWORD length = payload ? static_cast<DWORD>(payload->size()) : 0;
            void* data = payload && !payload->empty() ? payload->data() : WINHTTP_NO_REQUEST_DATA;
            if (!guard.call([&](HINTERNET h) {
                    return WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, length, length, 0) != FALSE;
                }))
                return ended(lastError());
            const int left = guard.remainingMs();
            if (!guard.call([&](HINTERNET h) {
                    setLimits(h, left);
                    return WinHttpReceiveResponse(h, nullptr) != FALSE;
                }))
                return ended(lastError());

            DWORD code = 0, size = sizeof code;
            if (!guard.call([&](HINTERNET h) {
                    return WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                               WINHTTP_HEADER_NAME_BY_INDEX, &code, &size,
                                               WINHTTP_NO_HEADER_INDEX) != FALSE;
                }))
                return ended(lastError());
            status = static_cast<int>(code);

            if (request.maxRedirects > 0 && status >= 300 && status < 400) {
                std::optional<std::wstring> location;
                guard.call(
                    [&](HINTERNET h) { return (location = queryHeader(h, WINHTTP_QUERY_LOCATION)).has_value(); });
                if (location) {
                    auto next = resolveLocation(url, toUtf8(*location));
                    if (!next || !redirectTargetAllowed(*next))
                        return fail(request, "redirect refused: only https or loopback http may be followed");
                    if (followed >= redirectLimit)
                        return fail(request, "too many redirects (more than " + std::to_string(redirectLimit) + ")");
                    // As browsers do: 307 and 308 repeat the request, the others fetch with GET.
                    if (status != 307 && status != 308 && method != "HEAD") {
                        method = "GET";
                        payload.reset();
                    }
                    url = *next;
                    continue;
                }
            }

            if (headersOut && !guard.call([&](HINTERNET h) { return *headersOut = replyHeaders(h), true; }))
                return ended("stopped");
            if (method == "HEAD" || status == 204 || status == 304) return Status::ok();
            // A declared length over the cap is refused before any of the body is read.
            if (headersOut && !request.discardBody) {
                std::optional<std::wstring> declared;
                guard.call(
                    [&](HINTERNET h) { return (declared = queryHeader(h, WINHTTP_QUERY_CONTENT_LENGTH)).has_value(); });
                if (declared) {
                    const unsigned long long n = std::wcstoull(declared->c_str(), nullptr, 10);
                    if (n > request.maxReplyBytes)
                        return fail(request,
                                    "reply body larger than " + std::to_string(request.maxReplyBytes) + " bytes");
                }
            }
            std::string buffer(64 * 1024, '\0');
            for (;;) {
                // Waiting for what is there, then reading just that, hands each piece on as it
                // arrives: a read of a larger size may wait to fill it.
                DWORD available = 0, got = 0;
                const int ms = guard.remainingMs();
                if (!guard.call([&](HINTERNET h) {
                        DWORD wait = static_cast<DWORD>(ms);
                        WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &wait, sizeof wait);
                        return WinHttpQueryDataAvailable(h, &available) != FALSE;
                    }))
                    return ended(lastError());
                if (available == 0) break;
                if (!guard.call([&](HINTERNET h) {
                        return WinHttpReadData(h, buffer.data(),
                                               static_cast<DWORD>(std::min<size_t>(available, buffer.size())),
                                               &got) != FALSE;
                    }))
                    return ended(lastError());
                if (got == 0) break;
                if (!body.piece(std::string_view(buffer.data(), got))) {
                    if (!body.refusal.empty()) return fail(request, body.refusal);
                    break;  // the caller has what it wanted
                }
            }
            return Status::ok();
        }
    }

    ProxyChoice proxyFor(const HttpRequest& request, const std::string& url, const Target& target) const {
        if (!request.proxy.empty()) return proxyServer(request.proxy);
        if (transport_ == Transport::Direct) return {};
        // The ordinary transport follows the proxy environment variables as curl reads them.
        std::string named = target.secure ? environment("HTTPS_PROXY") : environment("HTTP_PROXY");
        if (named.empty()) named = environment("ALL_PROXY");
        if (named.empty()) return {};
        auto parsed = parseUrl(url);
        if (parsed && exemptFromProxy(parsed->host)) return {};
        return proxyServer(named);
    }

    // One session per way out: none that looks up a proxy by itself, and one per named proxy
    // (the proxy is a property of the session that every WinHTTP honours).
    HINTERNET sessionFor(const std::wstring& proxy) {
        std::lock_guard lock(sessionsMutex_);
        Handle& session = sessions_[proxy];
        if (!session) {
            if (proxy.empty())
                session.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                          WINHTTP_NO_PROXY_BYPASS, 0));
            else
                session.reset(
                    WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
        }
        return session.get();
    }

    // WinHTTP's step limits: each step may take what remains of the time limit (`ms`; 0: none).
    static void setLimits(HINTERNET handle, int ms) {
        // Without a time limit, name lookup and connect keep WinHTTP's defaults and the reply may
        // take as long as it takes (a stream that never ends).
        if (ms > 0)
            WinHttpSetTimeouts(handle, ms, ms, ms, ms);
        else
            WinHttpSetTimeouts(handle, 0, 60000, 0, 0);
        DWORD wait = static_cast<DWORD>(ms);
        WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait, sizeof wait);
    }

    static Error fail(const HttpRequest& request, const std::string& why) {
        return Error{request.method + " \"" + request.url + "\": " + why};
    }

    Transport transport_;
    std::mutex sessionsMutex_;
    std::map<std::wstring, Handle> sessions_;  // by proxy ("" for none); guarded by sessionsMutex_
};

}  // namespace

std::unique_ptr<HttpClient> makeHttpClient(Transport transport) { return std::make_unique<WinHttpClient>(transport); }

}  // namespace velmo
