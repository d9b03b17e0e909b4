#include "api/core_routes.h"

#include "api/api_server.h"
#include "api/http_reply.h"
#include "common/files.h"
#include "common/log_text.h"
#include "common/url.h"
#include "common/utf8_text.h"
#include "ui/client_page.h"

namespace velmo::api {

namespace {
constexpr size_t kLogTailBytes = 4096;
}

void handleUI(const api::Request&, api::Response& res, const Endpoints& endpoints) {
    const ServedPage& page = clientPage(endpoints);
    res.setHeader("Cache-Control", "no-cache, no-store");
    res.setHeader("Content-Security-Policy", page.contentSecurityPolicy);
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.setHeader("Referrer-Policy", "no-referrer");
    // The page is made once and lives as long as the process: every connection that asks for it
    // is sent that one copy, so a crowd of clients that never read their reply costs no memory.
    res.setLastingContent(page.html, "text/html; charset=utf-8");
}

void handleLog(const api::Request&, api::Response& res, const AppDir& appDir) {
    auto tail = readFileTail(appDir.engineLog(), kLogTailBytes);
    res.setContent(tail ? withoutTerminalEscapes(*tail) : tail.error(), "text/plain; charset=utf-8");
}

void handleAppInfo(const api::Request&, api::Response& res, const Endpoints& endpoints) {
    JsonRecord info;
    // A fixed text, not looked up from the running state.
    info["mode"] = "Системный прокси (без прав администратора)";
    info["site"] = endpoints.siteUrl;
    info["version"] = VELMO_VERSION;
    replyJson(res, info);
}

void handleOpenDataDir(const api::Request&, api::Response& res, AppDir& appDir, Platform& platform) {
    (void)appDir.ensure();
    (void)platform.shellOpen(pathToUtf8(appDir.path()));
    replyEmpty(res);
}

void handleOpenURL(const api::Request& req, api::Response& res, Platform& platform) {
    // Stays empty when the body yields no address, and webUrlToOpen then decides on the empty
    // string like on any other.
    std::string url;
    // A body that cannot be read leaves no address, and nothing is opened.
    (void)readJsonRecord(req.body, [&](JsonFields& f) { f.read("url", url); });
    // Only a well-formed web address, and only as the URL parser writes it back: the opener
    // never sees line breaks, blanks, backslashes or an escaped NUL it might read its own way.
    if (auto target = webUrlToOpen(url)) (void)platform.shellOpen(*target);
    replyEmpty(res);
}

void handleLaunch(const api::Request& req, api::Response& res,
                  const std::function<std::string(std::string_view code)>& redeem) {
    if (req.method != "POST") return replyError(res, 405, "");
    std::string code;
    (void)readJsonRecord(req.body, [&](JsonFields& f) { f.read("code", code); });
    const std::string token = code.empty() || !redeem ? std::string() : redeem(code);
    if (token.empty()) return replyError(res, 403, "launch code refused");
    JsonRecord reply;
    reply["token"] = token;
    replyJson(res, reply);
}

void handleShow(const api::Request&, api::Response& res, const std::function<void()>& openUI) {
    // Calling an empty std::function would throw, so without a callback the request only gets its
    // reply.
    if (openUI) openUI();
    replyEmpty(res);
}

void handleShutdown(const api::Request&, api::Response& res, const std::function<void()>& requestQuit) {
    replyEmpty(res);
    res.afterReply = requestQuit;
}

}  // namespace velmo::api
