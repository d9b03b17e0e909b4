/*
 * Connects the HTTP requests to the stored choice: a read loads the ids and joins them with the
 * group table, a write parses the body and then saves. The save comes only after the whole body
 * has been read, so a rejected body leaves the stored choice as it was.
 */
#include "tunnel/domain_tunnel_routes.h"

#include <optional>
#include <string>
#include <vector>

#include "common/http_reply.h"
#include "common/json.h"
#include "tunnel/domain_tunnel.h"

namespace velmo::tunnel {

void handleDomainTunnelGet(const api::Request& req, api::Response& res, AppDir& appDir) {
    if (!api::requireMethod(req, res, "GET")) return;
    api::replyJson(res, domainTunnelGroupsJson(loadDomainTunnelEnabled(appDir)));
}

void handleDomainTunnelPost(const api::Request& req, api::Response& res, AppDir& appDir) {
    if (!api::requireMethod(req, res, "POST")) return;
    std::optional<std::vector<std::string>> enabled;
    Status read = readJsonRecord(req.body, [&](JsonFields& f) {
        // A missing or null "enabled" is stored as null, which later loads as an empty choice.
        const JsonMap* v = f.find("enabled");
        if (!v || v->is_null()) return;
        std::vector<std::string> ids;
        f.read("enabled", ids);
        // Assigned even when the list is empty, so an explicit [] is stored as [] and not as null.
        enabled = std::move(ids);
    });
    if (!read) return api::replyError(res, 400, read.error());
    if (Status saved = saveDomainTunnelEnabled(appDir, enabled); !saved) return api::replyError(res, 500, saved.error());
    api::replyEmpty(res);
}

}  // namespace velmo::tunnel
