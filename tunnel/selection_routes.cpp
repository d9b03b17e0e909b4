/*
 * Serves the mask list and accepts new mask, server and protocol choices. The three setters take
 * the same path: check the method, read the body into local strings, then pass them to the
 * selection functions, which do the normalizing and storing.
 */
#include "tunnel/selection_routes.h"

#include <string>

#include "common/http_reply.h"
#include "common/json.h"
#include "tunnel/selection.h"

namespace velmo::tunnel {

void handleMasksAPI(const api::Request&, api::Response& res) { api::replyJson(res, masksJson()); }

void handleSetMask(const api::Request& req, api::Response& res, SettingsStore& settings, AppDir& appDir) {
    if (!api::requireMethod(req, res, "POST")) return;
    std::string maskId;
    Status read = readJsonRecord(req.body, [&](JsonFields& f) { f.read("maskId", maskId); });
    if (!read) return api::replyError(res, 400, read.error());
    // An empty id is not refused here; it is stored as "auto". The call returns no status, so the
    // reply confirms that the body was read, not that the choice was saved.
    selectMask(settings, appDir, std::move(maskId));
    api::replyEmpty(res);
}

void handleSetServer(const api::Request& req, api::Response& res, SettingsStore& settings, AppDir& appDir) {
    if (!api::requireMethod(req, res, "POST")) return;
    std::string id, host;
    Status read = readJsonRecord(req.body, [&](JsonFields& f) { f.read("id", id).read("host", host); });
    if (!read) return api::replyError(res, 400, read.error());
    selectServer(settings, appDir, std::move(id), std::move(host));
    api::replyEmpty(res);
}

void handleSetProtocol(const api::Request& req, api::Response& res, SettingsStore& settings, AppDir& appDir) {
    if (!api::requireMethod(req, res, "POST")) return;
    std::string protocol;
    Status read = readJsonRecord(req.body, [&](JsonFields& f) { f.read("protocol", protocol); });
    if (!read) return api::replyError(res, 400, read.error());
    // An unknown value is no error to the caller: "HQ", for example, is stored as "auto" and still
    // gets the normal reply.
    selectProtocol(settings, appDir, std::move(protocol));
    api::replyEmpty(res);
}

}  // namespace velmo::tunnel
