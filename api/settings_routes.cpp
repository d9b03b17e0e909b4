#include "api/settings_routes.h"

#include "api/http_reply.h"

namespace velmo::api {

void handleSettingsGet(const api::Request&, api::Response& res, SettingsStore& settings) {
    res.setContent(settings.replyText(), "application/json");
}

void handleSettingsPost(const api::Request& req, api::Response& res, SettingsStore& settings) {
    if (!requireMethod(req, res, "POST")) return;
    auto parsed = settingsFromJson(req.body);
    if (!parsed) return replyError(res, 400, parsed.error());
    // The store switches to the new settings before writing them, so they can be in effect despite
    // this 500.
    if (Status st = settings.save(*parsed); !st) return replyError(res, 500, st.error());
    replyEmpty(res);
}

}  // namespace velmo::api
