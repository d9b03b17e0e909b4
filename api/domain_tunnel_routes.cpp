#include "api/domain_tunnel_routes.h"

#include <optional>
#include <string>
#include <vector>

#include "api/http_reply.h"
#include "common/json.h"
#include "tunnel/domain_tunnel.h"

namespace velmo::api {

void handleDomainTunnelGet(const Request& req, Response& res, AppDir& appDir) {
    if (!requireMethod(req, res, "GET")) return;
    replyJson(res, tunnel::domainTunnelGroupsJson(tunnel::loadDomainTunnelEnabled(appDir)));
}

void handleDomainTunnelPost(const Request& req, Response& res, AppDir& appDir) {
    if (!requireMethod(req, res, "POST")) return;
    std::optional<std::vector<std::string>> enabled;
    Status read = readJsonRecord(req.body, [&](JsonFields& f) {
        // A missing or null "enabled" is stored as null, which later loads as an empty choice.
        const JsonMap* v = f.find("enabled");
        if (!v || v->is_null()) return;
        std::vector<std::string> ids;
        f.read("enabled", ids);
        enabled = std::move(ids);
    });
    if (!read) return replyError(res, 400, read.error());
    if (Status saved = tunnel::saveDomainTunnelEnabled(appDir, enabled); !saved)
        return replyError(res, 500, saved.error());
    replyEmpty(res);
}

}  // namespace velmo::api
