#include "api/selection_routes.h"

#include <string>

#include "api/http_reply.h"
#include "common/json.h"
#include "tunnel/selection.h"

namespace velmo::api {

void handleMasksAPI(const Request&, Response& res) { replyJson(res, tunnel::masksJson()); }

void handleSetMask(const Request& req, Response& res, SettingsStore& settings, AppDir& appDir) {
    if (!requireMethod(req, res, "POST")) return;
    std::string maskId;
    Status read = readJsonRecord(req.body, [&](JsonFields& f) { f.read("maskId", maskId); });
    if (!read) return replyError(res, 400, read.error());
    tunnel::selectMask(settings, appDir, std::move(maskId));
    replyEmpty(res);
}

void handleSetServer(const Request& req, Response& res, SettingsStore& settings, AppDir& appDir) {
    if (!requireMethod(req, res, "POST")) return;
    std::string id, host;
    Status read = readJsonRecord(req.body, [&](JsonFields& f) { f.read("id", id).read("host", host); });
    if (!read) return replyError(res, 400, read.error());
    tunnel::selectServer(settings, appDir, std::move(id), std::move(host));
    replyEmpty(res);
}

void handleSetProtocol(const Request& req, Response& res, SettingsStore& settings, AppDir& appDir) {
    if (!requireMethod(req, res, "POST")) return;
    std::string protocol;
    Status read = readJsonRecord(req.body, [&](JsonFields& f) { f.read("protocol", protocol); });
    if (!read) return replyError(res, 400, read.error());
    tunnel::selectProtocol(settings, appDir, std::move(protocol));
    replyEmpty(res);
}

}  // namespace velmo::api
