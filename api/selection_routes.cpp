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
    if (Status saved = tunnel::selectMask(settings, appDir, std::move(maskId)); !saved)
        return replyError(res, 500, saved.error());
    replyEmpty(res);
}

void handleSetServer(const Request& req, Response& res, SettingsStore& settings, AppDir& appDir) {
    if (!requireMethod(req, res, "POST")) return;
    std::string id, host;
    Status read = readJsonRecord(req.body, [&](JsonFields& f) { f.read("id", id).read("host", host); });
    if (!read) return replyError(res, 400, read.error());
    if (Status saved = tunnel::selectServer(settings, appDir, std::move(id), std::move(host)); !saved)
        return replyError(res, 500, saved.error());
    replyEmpty(res);
}

void handleSetProtocol(const Request& req, Response& res, SettingsStore& settings, AppDir& appDir) {
    if (!requireMethod(req, res, "POST")) return;
    std::string protocol;
    Status read = readJsonRecord(req.body, [&](JsonFields& f) { f.read("protocol", protocol); });
    if (!read) return replyError(res, 400, read.error());
    if (Status saved = tunnel::selectProtocol(settings, appDir, std::move(protocol)); !saved)
        return replyError(res, 500, saved.error());
    replyEmpty(res);
}

}  // namespace velmo::api
