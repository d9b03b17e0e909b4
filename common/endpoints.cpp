#include "common/endpoints.h"

#include <cstdlib>

#include "common/url.h"

namespace velmo {

bool acceptableOrigin(const std::string& origin) {
    auto url = parseUrl(origin);
    if (!url || !url->rest.empty()) return false;
    if (url->scheme == "https") return true;
    return url->scheme == "http" && isLoopbackHost(url->host);
}

bool acceptablePageServiceUrl(const std::string& url) {
    for (unsigned char ch : url)
        if (ch <= 0x20 || ch >= 0x7f || ch == '"' || ch == '\'' || ch == '<' || ch == '>' || ch == '\\' || ch == '`')
            return false;
    auto parts = parseUrl(url);
    if (!parts || parts->host.empty()) return false;
    if (url.find('@') != std::string::npos) return false;  // no user information in a page address
    if (parts->scheme == "https") return true;
    return parts->scheme == "http" && isLoopbackHost(parts->host);
}

std::string originOf(const std::string& url) {
    auto parts = parseUrl(url);
    if (!parts || parts->host.empty()) return {};
    std::string host = parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
    return parts->scheme + "://" + host + (parts->port.empty() ? "" : ":" + parts->port);
}

Endpoints Endpoints::fromEnvironment(std::string* rejected) {
    Endpoints e;
    auto take = [&](const char* name, std::string& field) {
        const char* v = std::getenv(name);
        if (!v || !*v) return;
        std::string value = v;
        while (!value.empty() && value.back() == '/') value.pop_back();
        if (acceptableOrigin(value)) {
            field = value;
        } else if (rejected) {
            *rejected += std::string(name) + " ignored: not an https origin or a loopback http origin\n";
        }
    };
    take("VELMO_SERVICE_API", e.serviceApiBase);
    take("VELMO_SITE_URL", e.siteUrl);
    take("VELMO_IP_SERVICE1", e.ipService1);
    take("VELMO_IP_SERVICE2", e.ipService2);
    take("VELMO_IP_SERVICE3", e.ipService3);
    // Page services: set but empty switches the service off.
    auto takePageService = [&](const char* name, std::string& field) {
        const char* v = std::getenv(name);
        if (!v) return false;
        std::string value = v;
        if (value.empty()) {
            field.clear();
            return true;
        }
        if (acceptablePageServiceUrl(value)) {
            field = value;
            return true;
        }
        if (rejected) *rejected += std::string(name) + " ignored: not an https address or a loopback http address\n";
        return false;
    };
    if (takePageService("VELMO_FONT_URL", e.fontCssUrl) && !std::getenv("VELMO_FONT_FILES_URL"))
        e.fontFilesOrigin = originOf(e.fontCssUrl);
    takePageService("VELMO_FONT_FILES_URL", e.fontFilesOrigin);
    e.fontFilesOrigin = originOf(e.fontFilesOrigin);
    if (takePageService("VELMO_FLAG_URL", e.flagImageBase))
        while (!e.flagImageBase.empty() && e.flagImageBase.back() == '/') e.flagImageBase.pop_back();
    return e;
}

}  // namespace velmo
