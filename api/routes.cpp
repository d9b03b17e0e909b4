#include "api/routes.h"

#include "api/account_routes.h"
#include "api/connection_routes.h"
#include "api/core_routes.h"
#include "api/domain_tunnel_routes.h"
#include "api/probe_routes.h"
#include "api/quit_routes.h"
#include "api/selection_routes.h"
#include "api/settings_routes.h"
#include "api/status_routes.h"
#include "api/telemetry_routes.h"

namespace velmo::api {
std::vector<Route> buildRoutes(RouteContext& c) {
    using Req = const api::Request&;
    using Res = api::Response&;
    // The first entry also serves every path that is not listed. Every route but the page needs
    // the run's token; the window-close beacon may carry it in its query.
    std::vector<Route> routes = {
        {"/",
         [&c](Req q, Res r) {
             if (q.method == "GET" && q.param("app") == "1" && c.pageActive) c.pageActive();
             handleUI(q, r, c.endpoints);
         },
         Access::Open, Runs::ReadsInline},
        // The app window's page trades its one-time launch code for the token here.
        {"/api/launch", [&c](Req q, Res r) { handleLaunch(q, r, c.redeemLaunchCode); }, Access::Open},
        {"/api/log", [&c](Req q, Res r) { handleLog(q, r, c.appDir); }},
        {"/api/show", [&c](Req q, Res r) { handleShow(q, r, c.openUI); }},
        {"/api/quit", [&c](Req q, Res r) { handleQuit(q, r, c.requestQuit); }},
        {"/api/win-close", [&c](Req q, Res r) { handleWinClose(q, r, c.windowClosing); }, Access::TokenOrQuery},
        {"/api/settings",
         byMethod([&c](Req q, Res r) { handleSettingsGet(q, r, c.settings); },
                  [&c](Req q, Res r) { handleSettingsPost(q, r, c.settings); }),
         Access::Token, Runs::ReadsInline},
        {"/api/shutdown", [&c](Req q, Res r) { handleShutdown(q, r, c.handOver ? c.handOver : c.requestQuit); }},
        {"/api/info", [&c](Req q, Res r) { handleAppInfo(q, r, c.endpoints); }, Access::Token, Runs::ReadsInline},
        {"/api/open-data", [&c](Req q, Res r) { handleOpenDataDir(q, r, c.appDir, c.platform); }},
        {"/api/open-url", [&c](Req q, Res r) { handleOpenURL(q, r, c.platform); }},
        {"/api/masks", [](Req q, Res r) { handleMasksAPI(q, r); }, Access::Token, Runs::ReadsInline},
        {"/api/mask", [&c](Req q, Res r) { handleSetMask(q, r, c.settings, c.appDir); }},
        {"/api/protocol", [&c](Req q, Res r) { handleSetProtocol(q, r, c.settings, c.appDir); }},
        {"/api/server", [&c](Req q, Res r) { handleSetServer(q, r, c.settings, c.appDir); }},
        {"/api/subscription", [&c](Req q, Res r) { handleSubscription(q, r, c.service); }},
        {"/api/link-code", [&c](Req q, Res r) { handleLinkCode(q, r, c.service); }},
        {"/api/servers", [&c](Req q, Res r) { handleServers(q, r, c.service); }},
        {"/api/mtproto", [&c](Req q, Res r) { handleMTProto(q, r, c.service); }},
        {"/api/support", [&c](Req q, Res r) { handleSupport(q, r, c.service); }},
        {"/api/updates", [&c](Req q, Res r) { handleUpdates(q, r, c.updates); }},
        {"/api/domain-tunnel", byMethod([&c](Req q, Res r) { handleDomainTunnelGet(q, r, c.appDir); },
                                        [&c](Req q, Res r) { handleDomainTunnelPost(q, r, c.appDir); })},
        {"/api/status",
         [&c, cache = std::make_shared<StatusReplyCache>()](Req q, Res r) {
             handleStatus(q, r, c.state, c.settings, c.sessions, *cache, c.unsetProxyAddress);
         },
         Access::Token, Runs::ReadsInline},
        {"/api/traffic", [&c](Req q, Res r) { handleTraffic(q, r, c.traffic); }, Access::Token, Runs::ReadsInline},
        {"/api/stats", [&c](Req q, Res r) { handleStats(q, r, c.sessions); }},
        {"/api/ip", [&c](Req q, Res r) { handleIP(q, r, c.ip, c.state); }, Access::Token, Runs::ReadsInline},
        {"/api/connect", [&c](Req q, Res r) { handleConnect(q, r, c.supervisor); }},
        {"/api/disconnect", [&c](Req q, Res r) { handleDisconnect(q, r, c.supervisor); }},
        {"/api/latency", [&c](Req q, Res r) { handleLatency(q, r, c.probes); }},
        {"/api/services-check", [&c](Req q, Res r) { handleServicesCheck(q, r, c.probes); }},
        {"/api/server-ping", [&c](Req q, Res r) { handleServerPing(q, r, c.probes); }},
        {"/api/diagnostics", [&c](Req q, Res r) { handleDiagnostics(q, r, c.diagnostics); }},
    };
    // A request with the token shows the page still there: a window-close signal just before it
    // came from a reload.
    for (Route& route : routes) {
        if (route.access != Access::Token) continue;
        route.handler = [&c, handler = std::move(route.handler)](Req q, Res r) {
            if (c.pageActive) c.pageActive();
            handler(q, r);
        };
    }
    return routes;
}

}  // namespace velmo::api
