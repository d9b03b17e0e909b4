#pragma once
// The update check: the release manifest on the service's web site, compared with this build.

#include <chrono>
#include <string>

#include "common/endpoints.h"
#include "common/http_client.h"
#include "common/json.h"

namespace velmo {

class UpdateChecker {
public:
    // `http` should be the ordinary transport. No authorisation is involved.
    UpdateChecker(Endpoints endpoints, HttpClient& http, std::string clientVersion = VELMO_VERSION,
                  std::chrono::milliseconds timeout = std::chrono::seconds(8));

    // {"available": false} when the manifest cannot be had or has no version; otherwise
    // {"available", "changes", "url", "version"}, available when the manifest's version text
    // differs from this build's in any way.
    JsonRecord check();

private:
    const Endpoints endpoints_;
    HttpClient& http_;
    const std::string clientVersion_;
    const std::chrono::milliseconds timeout_;
};

}  // namespace velmo
