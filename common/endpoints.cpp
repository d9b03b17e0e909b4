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
    return e;
}

}  // namespace velmo
