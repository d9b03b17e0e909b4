#include "tunnel/config_builder.h"

#include <algorithm>

#include "platform/idna.h"
#include "tunnel/builtin_masks.h"

namespace velmo::tunnel {
namespace {

constexpr std::string_view kDefaultFlow = "xtls-rprx-vision";
constexpr std::string_view kDefaultObfsType = "salamander";
constexpr std::int64_t kDefaultVlessPort = 443;

// Which outbounds join the urltest group, and how much faster a member must be before the
// group switches to it.
struct GroupPlan {
    bool withHq = false;
    int tolerance = 50;
};

GroupPlan planGroup(std::string_view protocol, bool hqPresent) {
    if (hqPresent && protocol == "hq") return {true, 500};
    if (hqPresent && protocol == "auto") return {true, 100};
    return {false, 50};
}

bool hqPresent(const realityParams& params) { return params.hq.has_value() && !params.hq->server.empty(); }

JsonMap hysteria2Outbound(const hqParams& hq, const JsonMap& domainResolver) {
    JsonMap out;
    out["domain_resolver"] = domainResolver;
    if (!hq.obfsPassword.empty()) {
        out["obfs"] = {
            {"password", hq.obfsPassword},
            {"type", hq.obfsType.empty() ? std::string(kDefaultObfsType) : hq.obfsType},
        };
    }
    out["password"] = hq.password;
    out["server"] = hq.server;
    out["server_port"] = hq.port;
    out["tag"] = "hq";
    out["tls"] = {{"enabled", true}, {"server_name", hq.sni}};
    out["type"] = "hysteria2";
    return out;
}

JsonMap urltestGroup(const std::vector<std::string>& members, int tolerance, const std::string& url) {
    JsonMap out;
    out["idle_timeout"] = "10m";
    out["interrupt_exist_connections"] = false;
    out["interval"] = "1m";
    out["outbounds"] = members;
    out["tag"] = "proxy";
    out["tolerance"] = tolerance;
    out["type"] = "urltest";
    out["url"] = url;
    return out;
}

JsonMap directOutbound(const JsonMap& domainResolver) {
    return {{"domain_resolver", domainResolver}, {"tag", "direct"}, {"type", "direct"}};
}

JsonMap buildRoute(const realityParams& params, const std::vector<std::string>& domainSuffixes,
                   const JsonMap& domainResolver) {
    JsonMap rules = JsonMap::array();
    rules.push_back({{"ip_cidr", JsonMap::array({params.server + "/32"})}, {"outbound", "direct"}});
    rules.push_back({{"ip_is_private", true}, {"outbound", "direct"}});
    if (!domainSuffixes.empty()) rules.push_back({{"domain_suffix", domainSuffixes}, {"outbound", "direct"}});
    return {{"default_domain_resolver", domainResolver}, {"final", "proxy"}, {"rules", std::move(rules)}};
}

bool hasNonAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return true;
    return false;
}

// The engine matches suffixes against host names as they arrive, and browsers and resolvers
// send internationalised names in their ASCII form ("сайт.рф" arrives as "xn--80aswg.xn--p1ai").
// Each suffix with letters outside ASCII is therefore followed by its ASCII form, with the same
// leading dot, unless the list holds that form already.
std::vector<std::string> withAsciiForms(const std::vector<std::string>& suffixes) {
    std::vector<std::string> out;
    out.reserve(suffixes.size() + 1);
    auto holds = [&](const std::string& s) {
        return std::find(suffixes.begin(), suffixes.end(), s) != suffixes.end() ||
               std::find(out.begin(), out.end(), s) != out.end();
    };
    for (const std::string& suffix : suffixes) {
        out.push_back(suffix);
        if (!hasNonAscii(suffix)) continue;
        const bool dotted = !suffix.empty() && suffix.front() == '.';
        auto ascii = domainToAscii(std::string_view(suffix).substr(dotted ? 1 : 0));
        if (!ascii) continue;
        std::string form = (dotted ? "." : "") + *ascii;
        if (!holds(form)) out.push_back(std::move(form));
    }
    return out;
}

// The server name and short id for one mask: the first service override for its id wins,
// both values together, even when they are empty.
std::pair<std::string, std::string> maskIdentity(const VpnMask& mask, const realityParams& params) {
    for (const MaskOverride& o : params.masks)
        if (o.maskId == mask.id) return {o.sni, o.shortId};
    return {std::string(mask.sni), std::string(mask.shortId)};
}

}  // namespace

JsonMap makeDomainResolver() { return {{"server", "local"}, {"strategy", "prefer_ipv4"}}; }

JsonMap vlessOutbound(std::string_view tag, const realityParams& params, std::string_view serverName,
                      std::string_view shortId, const JsonMap& domainResolver) {
    JsonMap reality = {{"enabled", true}, {"public_key", params.publicKey}, {"short_id", std::string(shortId)}};
    JsonMap utls = {{"enabled", true}, {"fingerprint", "chrome"}};
    JsonMap out;
    out["domain_resolver"] = domainResolver;
    out["flow"] = params.flow.empty() ? std::string(kDefaultFlow) : params.flow;
    out["server"] = params.server;
    out["server_port"] = params.port == 0 ? kDefaultVlessPort : params.port;
    out["tag"] = std::string(tag);
    out["tls"] = {{"enabled", true},
                  {"reality", std::move(reality)},
                  {"server_name", std::string(serverName)},
                  {"utls", std::move(utls)}};
    out["type"] = "vless";
    out["uuid"] = params.uuid;
    return out;
}

VlessOutbounds rvOutbounds(const realityParams& params, std::string_view maskId, const JsonMap& domainResolver) {
    VlessOutbounds result;
    // The outbounds differ only in their tag, server name and short id: copying one made
    // beforehand is much cheaper than building each from scratch.
    const JsonMap prototype = vlessOutbound("", params, "", "", domainResolver);
    auto add = [&](const VpnMask& mask, std::string_view prefix) {
        std::string tag = std::string(prefix) + std::string(mask.id);
        auto [sni, shortId] = maskIdentity(mask, params);
        JsonMap& out = result.outbounds.emplace_back(prototype);
        out["tag"] = tag;
        out["tls"]["server_name"] = std::move(sni);
        out["tls"]["reality"]["short_id"] = std::move(shortId);
        result.tags.push_back(std::move(tag));
    };
    if (maskId.empty() || maskId == "auto") {
        for (const VpnMask& mask : builtinMasks) add(mask, "mask-");
        return result;
    }
    const VpnMask* chosen = findBuiltinMask(maskId);
    add(chosen ? *chosen : builtinMasks.front(), "rv-");
    return result;
}

JsonMap buildDNS(bool adBlocker, const std::vector<std::string>& domainSuffixes) {
    JsonMap servers = JsonMap::array();
    servers.push_back({{"tag", "local"}, {"type", "local"}});
    servers.push_back({{"server", "8.8.8.8"}, {"server_port", 53}, {"tag", "dns_direct"}, {"type", "udp"}});
    if (adBlocker)
        servers.push_back({{"server", "94.140.14.14"}, {"server_port", 53}, {"tag", "dns_adguard"}, {"type", "udp"}});

    JsonMap rules = JsonMap::array();
    if (!domainSuffixes.empty())
        rules.push_back({{"action", "route"}, {"domain_suffix", domainSuffixes}, {"server", "dns_direct"}});

    return {{"final", adBlocker ? "dns_adguard" : "local"}, {"rules", std::move(rules)}, {"servers", std::move(servers)}};
}

Result<std::string> buildSingboxConfig(const realityParams& params, std::string_view maskId,
                                       std::string_view protocol, bool adBlocker,
                                       const std::vector<std::string>& domainSuffixes,
                                       const ConfigConstants& constants) {
    const JsonMap& resolver = constants.domainResolver;
    VlessOutbounds vless = rvOutbounds(params, maskId, resolver);
    GroupPlan plan = planGroup(protocol, hqPresent(params));

    std::vector<std::string> members;
    if (plan.withHq) members.push_back("hq");
    members.insert(members.end(), vless.tags.begin(), vless.tags.end());

    JsonMap outbounds = JsonMap::array();
    for (JsonMap& o : vless.outbounds) outbounds.push_back(std::move(o));
    if (plan.withHq) outbounds.push_back(hysteria2Outbound(*params.hq, resolver));
    outbounds.push_back(urltestGroup(members, plan.tolerance, constants.connectivityCheckUrl));
    outbounds.push_back(directOutbound(resolver));

    const std::vector<std::string> suffixes = withAsciiForms(domainSuffixes);
    JsonMap doc;
    doc["dns"] = buildDNS(adBlocker, suffixes);
    doc["experimental"] = {{"clash_api", {{"external_controller", "127.0.0.1:9091"}, {"secret", ""}}}};
    doc["inbounds"] = JsonMap::array(
        {{{"listen", "127.0.0.1"}, {"listen_port", 2080}, {"tag", "mixed"}, {"type", "mixed"}}});
    doc["log"] = {{"level", "info"}, {"timestamp", true}};
    doc["outbounds"] = std::move(outbounds);
    doc["route"] = buildRoute(params, suffixes, resolver);

    try {
        return toJson(doc);
    } catch (const nlohmann::json::exception& e) {
        return Error{e.what()};
    }
}

}  // namespace velmo::tunnel
