#include "tunnel/config_cache.h"

#include <system_error>

#include "common/files.h"
#include "tunnel/domain_groups.h"
#include "tunnel/domain_tunnel.h"
#include "tunnel/params_check.h"

namespace velmo::tunnel {
namespace {

constexpr std::string_view kConfigPath = "/api/v1/config";

Status readHq(const JsonMap& value, hqParams& hq) {
    JsonFields f(value);
    f.read("server", hq.server)
        .read("port", hq.port)
        .read("password", hq.password)
        .read("sni", hq.sni)
        .read("obfs_type", hq.obfsType)
        .read("obfs_password", hq.obfsPassword);
    return f.status();
}

// Collects into a local list and moves it over at the end, so a bad item leaves `masks` untouched.
// Null counts as no overrides.
Status readMasks(const JsonMap& value, std::vector<MaskOverride>& masks) {
    if (value.is_null()) return {};
    if (!value.is_array()) return Error{"json: cannot read non-array into field \"masks\""};
    std::vector<MaskOverride> read;
    for (const JsonMap& item : value) {
        MaskOverride m;
        JsonFields f(item);
        f.read("maskId", m.maskId).read("sni", m.sni).read("shortId", m.shortId);
        if (!f.status()) return f.status();
        read.push_back(std::move(m));
    }
    masks = std::move(read);
    return {};
}

}  // namespace

bool configHasDomainResolver(std::string_view bytes) {
    return bytes.find("default_domain_resolver") != std::string_view::npos &&
           bytes.find("domain_resolver") != std::string_view::npos;
}

Result<realityParams> realityParamsFromJson(const JsonMap& value) {
    realityParams p;
    JsonFields f(value);
    f.read("server", p.server)
        .read("port", p.port)
        .read("uuid", p.uuid)
        .read("publicKey", p.publicKey)
        .read("flow", p.flow);
    if (!f.status()) return Error{f.status().error()};
    if (const JsonMap* masks = f.find("masks")) {
        if (Status s = readMasks(*masks, p.masks); !s) return Error{s.error()};
    }
    // A record with an empty server is still kept here; the builder's hqPresent() decides whether
    // it counts.
    if (const JsonMap* hq = f.find("hq"); hq && !hq->is_null()) {
        hqParams h;
        if (Status s = readHq(*hq, h); !s) return Error{s.error()};
        p.hq = std::move(h);
    }
    return p;
}

std::string configVersionStamp(std::string_view protocol, std::string_view maskId, std::string_view serverHost,
                               bool adBlocker, std::size_t suffixCount) {
    // The generation leads because purgeStaleConfig tests it as a prefix. With protocol auto, mask
    // sber, no host, blocker off and the groups ru_sites and gov_ru (3 + 7 suffixes) the result is
    // "sb14-auto-sber--abfalse-d10"; the empty host leaves the double dash.
    std::string stamp(kConfigGeneration);
    stamp += "-";
    stamp += protocol;
    stamp += "-";
    stamp += maskId;
    stamp += "-";
    stamp += serverHost;
    stamp += adBlocker ? "-abtrue" : "-abfalse";
    stamp += "-d" + std::to_string(suffixCount);
    return stamp;
}

ConfigCache::ConfigCache(AppDir& appDir, const SettingsStore& settings, ServiceClient& service,
                         ConfigConstants constants)
    : appDir_(appDir), settings_(settings), service_(service), constants_(std::move(constants)) {}

namespace {
void note(ErrorKind* kind, ErrorKind what) {
    if (kind) *kind = what;
}
ErrorKind kindOf(ServiceFault fault) {
    switch (fault) {
        case ServiceFault::Unreachable: return ErrorKind::ServiceUnreachable;
        case ServiceFault::ErrorStatus: return ErrorKind::ServiceError;
        case ServiceFault::Other: break;
    }
    return ErrorKind::ServiceNoConfig;
}
}  // namespace

Result<realityParams> ConfigCache::fetchRealityParams(ErrorKind* kind) {
    ServiceFault fault = ServiceFault::Other;
    if (Status auth = service_.ensureAuth(&fault); !auth) {
        note(kind, kindOf(fault));
        return Error{"auth: " + auth.error()};
    }
    auto reply = service_.apiGetJSON(kConfigPath, &fault);
    if (!reply) {
        note(kind, kindOf(fault));
        return Error{reply.error()};
    }
    note(kind, ErrorKind::ServiceNoConfig);  // the reply's own faults
    auto params = realityParamsFromJson(*reply);
    if (!params) return params;
    if (params->server.empty()) return Error{"empty config"};
    return params;
}

void ConfigCache::purgeStaleConfig() {
    auto stamp = readFile(stampPath());
    // A missing stamp or one of another generation skips this block and goes straight to the
    // removal.
    if (stamp && stamp->starts_with(kConfigGeneration)) {
        auto config = readFile(configPath());
        if (!config) return;
        if (configHasDomainResolver(*config) && config->find("\"detour\"") == std::string::npos) return;
    }
    std::error_code ignored;
    std::filesystem::remove(configPath(), ignored);
    std::filesystem::remove(stampPath(), ignored);
}

Result<VpnConfig> ConfigCache::fetchVPNConfig(ErrorKind* kind) {
    (void)appDir_.ensure();  // the connect sequence has already reported a failure here
    purgeStaleConfig();

    Settings s = settings_.get();
    std::string maskId = s.selectedMaskId.empty() ? "auto" : s.selectedMaskId;
    std::string protocol = s.selectedProtocol.empty() ? "auto" : s.selectedProtocol;
    std::vector<std::string> suffixes = domainSuffixesFor(loadDomainTunnelEnabled(appDir_));
    std::string stamp = configVersionStamp(protocol, maskId, s.selectedServerHost, s.adBlocker, suffixes.size());

    auto params = fetchRealityParams(kind);
    if (!params) {
        auto cached = readFile(configPath());
        if (!cached || !configHasDomainResolver(*cached)) return Error{params.error()};
        return VpnConfig{std::move(*cached), std::move(stamp)};
    }
    if (!s.selectedServerHost.empty()) {
        params->server = s.selectedServerHost;
        if (params->hq) params->hq->server = s.selectedServerHost;
    }

    auto checked = checkServiceParams(std::move(*params), maskId, protocol);
    if (!checked) {
        note(kind, ErrorKind::ParamsRefused);
        return Error{checked.error()};
    }
    note(kind, ErrorKind::ServiceNoConfig);  // the builder's faults
    auto document = buildSingboxConfig(checked->params, maskId, protocol, s.adBlocker, suffixes, constants_);
    if (!document) return Error{document.error()};
    if (!configHasDomainResolver(*document)) return Error{"config build missing domain_resolver"};
    // The document holds the user id and the Hysteria2 passwords: for the owner alone.
    // The copy on disk only spares the next connect a rebuild: one that cannot be written is
    // built again then.
    (void)writeFileAtomic(configPath(), *document, kSecretFileMode);
    (void)writeFileAtomic(stampPath(), stamp);
    return VpnConfig{std::move(*document), std::move(stamp), std::move(checked->notes)};
}

}  // namespace velmo::tunnel
