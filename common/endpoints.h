#pragma once
// Every address the client is built with, in one place. The demo and the tests point them
// elsewhere through VELMO_* environment variables (see README).

#include <string>
#include <vector>

namespace velmo {

// The fallback server host this build carries (empty unless the build set one).
std::string builtInFallbackServerHost();

struct Endpoints {
    // HTTPS origin of the service API (no trailing slash).
    std::string serviceApiBase = "https://api.velmovpn.com";
    // HTTPS origin of the service's public web site (no trailing slash).
    std::string siteUrl = "https://velmovpn.com";
    // Address of the service's default server, the host of the one entry of the fallback server
    // list offered when the list cannot be fetched. An IPv4 literal (the engine's route rules
    // use it as an address), set at build time (CMake VELMO_FALLBACK_SERVER_HOST) and by the
    // environment variable of that name. Empty by default: the entry then carries an empty host,
    // and choosing it sets no server override, so the service's own server is used.
    std::string fallbackServerHost = builtInFallbackServerHost();
    // Plain-HTTP connectivity check (answers 204, empty body) the engine's urltest group fetches.
    std::string connectivityCheckUrl = "http://cp.cloudflare.com/generate_204";
    // Public IP lookup services (origins; the lookup adds path and query). The first one is
    // plain HTTP: its free service offers no HTTPS.
    std::string ipService1 = "http://ip-api.com";
    std::string ipService2 = "https://ipwho.is";
    std::string ipService3 = "https://api.ipify.org";

    // Reachability probes. The mask latency probe sends HEAD to this address with "{host}"
    // replaced by the mask's server name.
    std::string latencyUrl = "https://{host}/";
    // Front pages "/api/services-check" probes, in its list order: YouTube, Instagram,
    // Facebook, X, Discord, Telegram (web client), ChatGPT, Spotify (web player).
    std::vector<std::string> serviceProbeUrls = {"https://www.youtube.com/",  "https://www.instagram.com/",
                                                 "https://www.facebook.com/", "https://x.com/",
                                                 "https://discord.com/",      "https://web.telegram.org/",
                                                 "https://chatgpt.com/",      "https://open.spotify.com/"};
    // Diagnostics: the Internet access check (a large public site's home page), the host name
    // resolved by the name resolution check, and the 1 MB speed-test files, tried in order.
    std::string diagnosticsCheckUrl = "https://www.google.com/";
    std::string dnsCheckHost = "one.one.one.one";
    std::vector<std::string> speedTestUrls = {"https://proof.ovh.net/files/1Mb.dat",
                                              "https://speed.hetzner.de/1MB.bin"};

    // The client page's web-font style sheet (Space Grotesk 400-700) and the origin its font files
    // come from; the flag-image service, whose flags are <base>/w40/<code>.png. Overridden by
    // VELMO_FONT_URL, VELMO_FONT_FILES_URL and VELMO_FLAG_URL; an override set to the empty text
    // switches the service off (system font; no flags).
    std::string fontCssUrl = "https://fonts.googleapis.com/css2?family=Space+Grotesk:wght@400;500;600;700&display=swap";
    std::string fontFilesOrigin = "https://fonts.gstatic.com";
    std::string flagImageBase = "https://flagcdn.com";

    // The built-in values with the environment's overrides applied. An origin override must be
    // an absolute http(s) origin; plain http is taken only for a loopback host. The fallback
    // server host must be an IPv4 literal. A rejected override leaves the built-in value and is
    // described in `rejected`.
    static Endpoints fromEnvironment(std::string* rejected = nullptr);
};

// True when `origin` may be used as a service or site origin: https, or http on loopback.
bool acceptableOrigin(const std::string& origin);
// True when `url` may be reached by a probe: an absolute https address, or http on loopback.
bool acceptableProbeUrl(const std::string& url);

// True when `url` may be handed to the client page as a service address: https, or http on
// loopback, with a path allowed, and without characters that could leave an attribute value or
// a policy source (quotes, angle brackets, white space, back slash, user information).
bool acceptablePageServiceUrl(const std::string& url);

// "scheme://host[:port]" of an absolute URL; empty when it is not one.
std::string originOf(const std::string& url);

}  // namespace velmo
