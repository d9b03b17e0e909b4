#include "account/update_check.h"

namespace velmo {

UpdateChecker::UpdateChecker(Endpoints endpoints, HttpClient& http, std::string clientVersion,
                             std::chrono::milliseconds timeout)
    : endpoints_(std::move(endpoints)), http_(http), clientVersion_(std::move(clientVersion)), timeout_(timeout) {}

JsonRecord UpdateChecker::check() {
    JsonRecord none;
    none["available"] = false;

    HttpRequest request;
    request.url = endpoints_.siteUrl + "/win/release.json";
    request.timeout = timeout_;
    request.maxRedirects = 10;
    auto reply = http_.send(request);
    if (!reply || reply->status != 200) return none;

    std::string version, url, changes;
    Status read = readJsonRecord(
        reply->body, [&](JsonFields& f) { f.read("version", version).read("url", url).read("changes", changes); });
    if (!read || version.empty()) return none;

    JsonRecord result;
    result["available"] = version != clientVersion_;
    result["changes"] = changes;
    result["url"] = url;
    result["version"] = version;
    return result;
}

}  // namespace velmo
