#include "api/routes.h"

#include "api/core_routes.h"
#include "api/http_reply.h"
#include "api/settings_routes.h"

namespace velmo::api {
namespace {

// GET to one handler, POST to another, every other method (HEAD too) 405.
Handler byMethod(Handler get, Handler post) {
    return [get = std::move(get), post = std::move(post)](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "GET") return get(req, res);
        if (req.method == "POST") return post(req, res);
        replyError(res, 405, "");
    };
}

}  // namespace

std::vector<Route> buildRoutes(RouteContext& c) {
    using Req = const httplib::Request&;
    using Res = httplib::Response&;
    // The first entry also serves every path that is not listed.
    return {
        {"/", [](Req q, Res r) { handleUI(q, r); }},
        {"/api/log", [&c](Req q, Res r) { handleLog(q, r, c.appDir); }},
        {"/api/show", [&c](Req q, Res r) { handleShow(q, r, c.openUI); }},
        {"/api/settings", byMethod([&c](Req q, Res r) { handleSettingsGet(q, r, c.settings); },
                                   [&c](Req q, Res r) { handleSettingsPost(q, r, c.settings); })},
        {"/api/shutdown", [&c](Req q, Res r) { handleShutdown(q, r, c.requestQuit); }},
        {"/api/info", [&c](Req q, Res r) { handleAppInfo(q, r, c.endpoints); }},
        {"/api/open-data", [&c](Req q, Res r) { handleOpenDataDir(q, r, c.appDir, c.platform); }},
        {"/api/open-url", [&c](Req q, Res r) { handleOpenURL(q, r, c.platform); }},
    };
}

}  // namespace velmo::api
