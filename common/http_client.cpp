#include "common/http_client.h"

#include <algorithm>
#include <mutex>

#include <curl/curl.h>

#include "common/json.h"

namespace velmo {

std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (equalsIgnoreCase(k, name)) return v;
    return {};
}

namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlHandle {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlHandle() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(h);
    }
};

struct BodySink {
    HttpResponse* response;
    bool discard;
};

size_t collectBody(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    sink->response->bodyBytes += size * n;
    if (!sink->discard) sink->response->body.append(data, size * n);
    return size * n;
}

size_t collectHeader(char* data, size_t size, size_t n, void* user) {
    auto* out = static_cast<HttpResponse*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) out->headers.clear();  // a new response after a redirect
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        auto trim = [](std::string_view s) {
            while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
            while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
            return std::string(s);
        };
        out->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return size * n;
}

struct LineSink {
    const std::function<bool(std::string_view)>* onLine;
    std::stop_token stop;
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
    for (size_t nl; (nl = sink->pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(sink->pending.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!(*sink->onLine)(line)) {
            sink->stoppedByCaller = true;
            return 0;
        }
    }
    sink->pending.erase(0, start);
    return size * n;
}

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
        BodySink body{&response, request.discardBody};
        prepare(c, request);
        curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, collectBody);
        curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(c.h, CURLOPT_HEADERFUNCTION, collectHeader);
        curl_easy_setopt(c.h, CURLOPT_HEADERDATA, &response);
        char errbuf[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
        CURLcode rc = curl_easy_perform(c.h);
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
        LineSink sink{&onLine, std::move(stop), {}, false};
        prepare(c, request);
        curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, collectLines);
        curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c.h, CURLOPT_XFERINFOFUNCTION, checkStop);
        curl_easy_setopt(c.h, CURLOPT_XFERINFODATA, &sink);
        char errbuf[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
        CURLcode rc = curl_easy_perform(c.h);
        long status = 0;
        curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK && !sink.stoppedByCaller) return Error{describe(request, rc, errbuf)};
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
        for (const auto& [k, v] : request.headers)
            c.headers = curl_slist_append(c.headers, (k + ": " + v).c_str());
        curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
    }

    static std::string describe(const HttpRequest& request, CURLcode rc, const char* errbuf) {
        std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        return request.method + " \"" + request.url + "\": " + why;
    }

    Transport transport_;
};

}  // namespace

std::unique_ptr<HttpClient> makeCurlHttpClient(Transport transport) {
    return std::make_unique<CurlHttpClient>(transport);
}

}  // namespace velmo
