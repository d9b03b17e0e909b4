// The HTTP client on Linux: libcurl.

#include "common/trim.h"
#include "common/http_client.h"

#include <algorithm>
#include <mutex>

#include <curl/curl.h>

#include "common/json.h"
#include "common/url.h"

namespace velmo {
namespace {

void globalInit() {
    // call_once keeps clients created on several threads at once from running libcurl's global
    // set-up more than once or side by side.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one easy handle and the header list that prepare() builds for it. libcurl keeps only a
// pointer to that list, so both live until the transfer is over. `h` is null when libcurl cannot
// create a handle, which callers check before use.
struct CurlHandle {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlHandle() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(h);
    }
};

// Why a transfer was ended from inside a callback, for the error text.
struct Refusal {
    std::string why;  // empty: not refused
};

struct BodySink {
    HttpResponse* response;
    std::size_t cap;
    bool discard;
    Refusal* refusal;
};

// libcurl calls this for each piece of the body; returning anything but the piece's size ends the
// transfer. The cap is checked before appending: with a cap of 10 and 8 bytes held, a piece of 2
// still fits, while a piece of 3 is refused.
size_t collectBody(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    // Counted ahead of the discard check, so a discarded body still reports its size.
    sink->response->bodyBytes += size * n;
    if (sink->discard) return size * n;
    if (sink->response->body.size() + size * n > sink->cap) {
        sink->refusal->why = "reply body larger than " + std::to_string(sink->cap) + " bytes";
        return 0;
    }
    sink->response->body.append(data, size * n);
    return size * n;
}

// Headers of the reply, and the redirect policy: each 3xx that libcurl is about to follow is
// checked here, before the next request is made.
struct HeaderSink {
    HttpResponse* response;  // may be null (streaming keeps no headers)
    CURL* handle;
    bool following;
    Refusal* refusal;
    int status = 0;
};

// The absolute address a Location header names, resolved against the address just fetched.
std::optional<std::string> resolveLocation(CURL* handle, const std::string& location) {
    char* current = nullptr;
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &current);
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<std::string> out;
    // Setting a second address on a handle that already holds one resolves it as relative to the
    // first: with "/a/b" just fetched, a Location of "c" becomes "/a/c". An absolute Location
    // simply replaces it.
    if ((!current || curl_url_set(u, CURLUPART_URL, current, 0) == CURLUE_OK) &&
        curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
        char* whole = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &whole, 0) == CURLUE_OK && whole) {
            out = whole;
            curl_free(whole);
        }
    }
    curl_url_cleanup(u);
    return out;
}

size_t collectHeader(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<HeaderSink*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {  // a new response (after a redirect or an interim reply)
        if (sink->response) sink->response->headers.clear();
        auto space = line.find(' ');
        sink->status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
        return size * n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string name = std::string(trimmed(line.substr(0, colon), kBlanksAndLineEnds));
    std::string value = std::string(trimmed(line.substr(colon + 1), kBlanksAndLineEnds));
    if (sink->following && sink->status >= 300 && sink->status < 400 && equalsIgnoreCase(name, "Location")) {
        auto target = resolveLocation(sink->handle, value);
        if (!target || !redirectTargetAllowed(*target)) {
            sink->refusal->why = "redirect refused: only https or loopback http may be followed";
            return 0;
        }
    }
    if (sink->response) sink->response->headers.emplace_back(std::move(name), std::move(value));
    return size * n;
}

// State of one streamed reply, used by both collectLines() and checkStop(). `pending` carries an
// unfinished line from one piece to the next, and `stoppedByCaller` lets streamLines() tell a
// wanted stop from a failed transfer.
struct LineSink {
    const std::function<bool(std::string_view)>* onLine;
    std::stop_token stop;
    std::size_t cap;
    Refusal* refusal;
    std::string pending;
    bool stoppedByCaller = false;
};

size_t collectLines(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<LineSink*>(user);
    if (sink->stop.stop_requested()) {
        sink->stoppedByCaller = true;
        return 0;
    }
    sink->pending.append(data, size * n);
    size_t start = 0;
    // Pieces need not end at line ends: "ab\ncd" followed by "e\n" hands over "ab", then "cde".
    // Each view points into `pending`, so it is valid only during the call to onLine.
    for (size_t nl; (nl = sink->pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(sink->pending.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!(*sink->onLine)(line)) {
            sink->stoppedByCaller = true;
            return 0;
        }
    }
    // Erased once after the loop, because the views and `start` rely on the buffer staying put
    // while lines are handed out.
    sink->pending.erase(0, start);
    // Only the unfinished tail is measured here; the lines completed by this piece have already
    // been handed over.
    if (sink->pending.size() > sink->cap) {
        sink->refusal->why = "reply line longer than " + std::to_string(sink->cap) + " bytes";
        return 0;
    }
    return size * n;
}

// libcurl also calls this while no data arrives, so a stop request ends a silent stream too, where
// collectLines() would not run. A nonzero return aborts the transfer.
int checkStop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* sink = static_cast<LineSink*>(user);
    if (sink->stop.stop_requested()) {
        sink->stoppedByCaller = true;
        return 1;
    }
    return 0;
}

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(Transport transport) : transport_(transport) { globalInit(); }

    Result<HttpResponse> send(const HttpRequest& request) override {
        CurlHandle c;
        if (!c.h) return Error{"cannot create an HTTP handle"};
        HttpResponse response;
        Refusal refusal;
        prepare(c, request);
        // A declared length over the cap is refused before any of the body is read.
        if (!request.discardBody)
            curl_easy_setopt(c.h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxReplyBytes));
        BodySink body{&response, request.maxReplyBytes, request.discardBody, &refusal};
        curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, collectBody);
        curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &body);
        HeaderSink headers{&response, c.h, request.maxRedirects > 0, &refusal};
        curl_easy_setopt(c.h, CURLOPT_HEADERFUNCTION, collectHeader);
        curl_easy_setopt(c.h, CURLOPT_HEADERDATA, &headers);
        char errbuf[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
        CURLcode rc = curl_easy_perform(c.h);
        // libcurl reports a declared length over the limit with its own code; it gets the same
        // wording as collectBody() uses for a body that grows past the cap.
        if (rc == CURLE_FILESIZE_EXCEEDED)
            refusal.why = "reply body larger than " + std::to_string(request.maxReplyBytes) + " bytes";
        // Looked at before rc, because a callback that refuses shows up there only as a general
        // write error. HTTP error statuses such as 404 are not failures here: they come back as a
        // response.
        if (!refusal.why.empty()) return Error{describeRefusal(request, refusal)};
        if (rc != CURLE_OK) return Error{describe(request, rc, errbuf)};
        long status = 0;
        curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
        response.status = static_cast<int>(status);
        return response;
    }

    Result<int> streamLines(const HttpRequest& request, const std::function<bool(std::string_view)>& onLine,
                            std::stop_token stop) override {
        CurlHandle c;
        if (!c.h) return Error{"cannot create an HTTP handle"};
        Refusal refusal;
        // The reply limit bounds a single unfinished line here, not the whole stream, which may go
        // on without end.
        LineSink sink{&onLine, std::move(stop), request.maxReplyBytes, &refusal, {}, false};
        prepare(c, request);
        curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, collectLines);
        curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &sink);
        HeaderSink headers{nullptr, c.h, request.maxRedirects > 0, &refusal};
        curl_easy_setopt(c.h, CURLOPT_HEADERFUNCTION, collectHeader);
        curl_easy_setopt(c.h, CURLOPT_HEADERDATA, &headers);
        // Progress calls are off by default; without this checkStop() would never run.
        curl_easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c.h, CURLOPT_XFERINFOFUNCTION, checkStop);
        curl_easy_setopt(c.h, CURLOPT_XFERINFODATA, &sink);
        char errbuf[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
        CURLcode rc = curl_easy_perform(c.h);
        // Read before the checks below because a stream stopped by the caller still returns its
        // status; it is 0 when the stop came before any response.
        long status = 0;
        curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
        if (!refusal.why.empty()) return Error{describeRefusal(request, refusal)};
        if (rc != CURLE_OK && !sink.stoppedByCaller) return Error{describe(request, rc, errbuf)};
        // A last line without a line end is still in `pending` and is handed over only after a
        // complete transfer, since after a stop it may be cut short.
        if (rc == CURLE_OK && !sink.pending.empty()) onLine(sink.pending);
        return static_cast<int>(status);
    }

private:
    void prepare(CurlHandle& c, const HttpRequest& request) const {
        curl_easy_setopt(c.h, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c.h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        if (!request.proxy.empty()) {
            curl_easy_setopt(c.h, CURLOPT_PROXY, request.proxy.c_str());
            curl_easy_setopt(c.h, CURLOPT_NOPROXY, "");
        } else if (transport_ == Transport::Direct) {
            curl_easy_setopt(c.h, CURLOPT_PROXY, "");
        }
        if (request.timeout.count() > 0)
            curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
        if (request.maxRedirects > 0) {
            curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(c.h, CURLOPT_MAXREDIRS, static_cast<long>(std::min(request.maxRedirects, 10)));
        }
        if (request.method == "HEAD") {
            curl_easy_setopt(c.h, CURLOPT_NOBODY, 1L);
        } else if (request.method == "POST" && request.body) {
            curl_easy_setopt(c.h, CURLOPT_POST, 1L);
        } else if (request.method != "GET" || request.body) {
            curl_easy_setopt(c.h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        if (request.body) {
            curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
            curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, request.body->data());
        } else if (request.method == "POST") {
            curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE, 0L);
            curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, "");
        }
        // libcurl adds "Expect: 100-continue" to larger bodies (our peers answer at once) and a
        // form content type to every POST; only what the caller names is sent.
        c.headers = curl_slist_append(c.headers, "Expect:");
        const bool typed = std::any_of(request.headers.begin(), request.headers.end(),
                                       [](const auto& h) { return equalsIgnoreCase(h.first, "Content-Type"); });
        if (!typed) c.headers = curl_slist_append(c.headers, "Content-Type:");
        for (const auto& [k, v] : request.headers) c.headers = curl_slist_append(c.headers, (k + ": " + v).c_str());
        curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
    }

    static std::string describeRefusal(const HttpRequest& request, const Refusal& refusal) {
        return request.method + " \"" + request.url + "\": " + refusal.why;
    }

    static std::string describe(const HttpRequest& request, CURLcode rc, const char* errbuf) {
        // The buffer holds the more detailed text when libcurl wrote one; otherwise the general
        // text for the code is used.
        std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        return request.method + " \"" + request.url + "\": " + why;
    }

    Transport transport_;
};

}  // namespace

std::unique_ptr<HttpClient> makeHttpClient(Transport transport) { return std::make_unique<CurlHttpClient>(transport); }

}  // namespace velmo
