/*
 * Decides which addresses the client accepts and builds its set of endpoints from the built-in
 * values and the environment. fromEnvironment() starts with the defaults and passes each variable
 * through a small helper that reads it, checks it and then stores it. A refused value leaves its
 * field alone and adds a line to the caller's text, if there is one. The order matters for the
 * fonts: the origin of the font files is first derived from the style sheet, then overridden, and
 * last cut down to a bare origin.
 */
#include "common/endpoints.h"

#include <cctype>

#include "common/url.h"
#include "common/ip_literals.h"
#include "common/utf8_text.h"

#ifndef VELMO_FALLBACK_SERVER_HOST
#define VELMO_FALLBACK_SERVER_HOST ""
#endif

namespace velmo {

std::string builtInFallbackServerHost() { return VELMO_FALLBACK_SERVER_HOST; }

bool acceptableOrigin(const std::string& origin) {
    auto url = parseUrl(origin);
    // A path or anything else left after the host and port refuses the origin, since callers add
    // their own paths to it.
    if (!url || !url->rest.empty()) return false;
    if (url->scheme == "https") return true;
    return url->scheme == "http" && isLoopbackHost(url->host);
}

bool acceptableProbeUrl(const std::string& url) {
    auto parts = parseUrl(url);
    if (!parts) return false;
    if (parts->scheme == "https") return true;
    return parts->scheme == "http" && isLoopbackHost(parts->host);
}

bool acceptablePageServiceUrl(const std::string& url) {
    // The bytes are compared unsigned, so those of non-ASCII text count as 0x80 and above and are
    // refused too, instead of turning negative.
    for (unsigned char ch : url)
        if (ch <= 0x20 || ch >= 0x7f || ch == '"' || ch == '\'' || ch == '<' || ch == '>' || ch == '\\' || ch == '`')
            return false;
    auto parts = parseUrl(url);
    if (!parts || parts->host.empty()) return false;
    if (url.find('@') != std::string::npos) return false;  // no user information in a page address
    if (parts->scheme == "https") return true;
    return parts->scheme == "http" && isLoopbackHost(parts->host);
}

namespace {

std::vector<std::string> splitBlanks(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        // A run of blanks gives no empty parts: in "a  b" the second blank is found at i itself,
        // so nothing is added. The last part has no blank after it and ends at the end of the
        // text.
        size_t end = text.find_first_of(" \t\n", i);
        if (end == std::string::npos) end = text.size();
        if (end > i) out.push_back(text.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

bool isHostName(const std::string& host) {
    // 253 characters is the longest name DNS allows in written form.
    if (host.empty() || host.size() > 253) return false;
    // std::isalnum is undefined for negative values, so the characters are read as unsigned.
    for (unsigned char c : host)
        if (!std::isalnum(c) && c != '-' && c != '.') return false;
    return true;
}

}  // namespace

std::string originOf(const std::string& url) {
    auto parts = parseUrl(url);
    if (!parts || parts->host.empty()) return {};
    // A colon in the host means an IPv6 address, which needs its brackets so that the port can be
    // told apart: ::1 with port 8080 gives [::1]:8080.
    std::string host = parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
    return parts->scheme + "://" + host + (parts->port.empty() ? "" : ":" + parts->port);
}

Endpoints Endpoints::fromEnvironment(std::string* rejected) {
    Endpoints e;
    auto take = [&](const char* name, std::string& field) {
        const std::optional<std::string> v = environmentText(name);
        if (!v || v->empty()) return;
        std::string value = *v;
        while (!value.empty() && value.back() == '/') value.pop_back();
        if (acceptableOrigin(value)) {
            field = value;
        } else if (rejected) {
            *rejected += std::string(name) + " ignored: not an https origin or a loopback http origin\n";
        }
    };
    take("VELMO_SERVICE_API", e.serviceApiBase);
    take("VELMO_SITE_URL", e.siteUrl);
    if (auto v = environmentText("VELMO_FALLBACK_SERVER_HOST"); v && !v->empty()) {
        if (isIpv4Literal(*v)) {
            e.fallbackServerHost = *v;
        } else if (rejected) {
            *rejected += "VELMO_FALLBACK_SERVER_HOST ignored: not an IPv4 address\n";
        }
    }
    take("VELMO_IP_SERVICE1", e.ipService1);
    take("VELMO_IP_SERVICE2", e.ipService2);
    take("VELMO_IP_SERVICE3", e.ipService3);

    // The value is checked as written, and `store` runs only after `accept` has agreed, so a list
    // is replaced whole or not at all.
    auto takeProbe = [&](const char* name, auto accept, auto store,
                         const char* why = "not https or loopback http addresses") {
        const std::optional<std::string> v = environmentText(name);
        if (!v || v->empty()) return;
        if (accept(*v)) {
            store(*v);
        } else if (rejected) {
            *rejected += std::string(name) + " ignored: " + why + "\n";
        }
    };
    auto urlList = [](size_t wanted) {
        // A `wanted` of 0 takes a list of any length except an empty one. It is captured by value,
        // because the returned check outlives this call.
        return [wanted](const std::string& v) {
            auto urls = splitBlanks(v);
            if (urls.empty() || (wanted && urls.size() != wanted)) return false;
            for (const auto& u : urls)
                if (!acceptableProbeUrl(u)) return false;
            return true;
        };
    };
    // The template is checked with a stand-in name, so "{host}" may only sit where an https
    // address has its host, or anywhere after a loopback http origin.
    takeProbe(
        "VELMO_LATENCY_URL",
        [](const std::string& v) {
            auto at = v.find("{host}");
            return at != std::string::npos && v.find("{host}", at + 1) == std::string::npos &&
                   acceptableProbeUrl(v.substr(0, at) + "mask.example" + v.substr(at + 6));
        },
        [&](std::string v) { e.latencyUrl = std::move(v); },
        "not an address holding {host} once (https, or after a loopback http origin)");
    // The number of addresses must match the built-in list, since each position stands for one
    // service. The size is read before `store` replaces the list.
    takeProbe(
        "VELMO_SERVICE_PROBE_URLS", urlList(e.serviceProbeUrls.size()),
        [&](const std::string& v) { e.serviceProbeUrls = splitBlanks(v); },
        "not eight https or loopback http addresses separated by blanks");
    takeProbe("VELMO_DIAGNOSTICS_CHECK_URL", acceptableProbeUrl,
              [&](std::string v) { e.diagnosticsCheckUrl = std::move(v); });
    takeProbe(
        "VELMO_DNS_CHECK_HOST", isHostName, [&](std::string v) { e.dnsCheckHost = std::move(v); }, "not a host name");
    takeProbe("VELMO_SPEED_TEST_URLS", urlList(0), [&](const std::string& v) { e.speedTestUrls = splitBlanks(v); });
    // Page services: set but empty switches the service off.
    auto takePageService = [&](const char* name, std::string& field) {
        const std::optional<std::string> v = environmentText(name);
        if (!v) return false;
        std::string value = *v;
        if (value.empty()) {
            field.clear();
            return true;
        }
        if (acceptablePageServiceUrl(value)) {
            field = value;
            return true;
        }
        if (rejected) *rejected += std::string(name) + " ignored: not an https address or a loopback http address\n";
        return false;
    };
    // A new style sheet brings its own origin for the font files, unless the other variable is
    // set. That variable counts here even if its value is then refused.
    if (takePageService("VELMO_FONT_URL", e.fontCssUrl) && !environmentText("VELMO_FONT_FILES_URL"))
        e.fontFilesOrigin = originOf(e.fontCssUrl);
    takePageService("VELMO_FONT_FILES_URL", e.fontFilesOrigin);
    e.fontFilesOrigin = originOf(e.fontFilesOrigin);
    // Flag addresses add "/w40/" to this base, so its own trailing slashes go. The test for empty
    // must come first, as back() needs a character.
    if (takePageService("VELMO_FLAG_URL", e.flagImageBase))
        while (!e.flagImageBase.empty() && e.flagImageBase.back() == '/') e.flagImageBase.pop_back();
    return e;
}

}  // namespace velmo
