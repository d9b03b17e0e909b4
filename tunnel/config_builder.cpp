#include "tunnel/config_builder.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/idna.h"
#include "platform/platform.h"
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

bool hasNonAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return true;
    return false;
}

// The ASCII form of one name, remembered for the process: the suffix lists are the same from
// one build to the next, and the conversion costs far more than a look-up. Results never
// change, so a cache that has grown past any real list is simply emptied. Builds are rare and
// short, so one lock is enough; the answer is copied out while it is held.
std::optional<std::string> cachedAsciiForm(std::string_view name) {
    static std::mutex lock;
    static std::unordered_map<std::string, std::optional<std::string>> known;
    {
        std::lock_guard hold(lock);
        if (auto it = known.find(std::string(name)); it != known.end()) return it->second;
    }
    std::optional<std::string> ascii = domainToAscii(name);
    std::lock_guard hold(lock);
    if (known.size() >= 256) known.clear();
    known.emplace(std::string(name), ascii);
    return ascii;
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
        const std::optional<std::string> ascii = cachedAsciiForm(std::string_view(suffix).substr(dotted ? 1 : 0));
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

// Writes the document's text directly, in the exact form toJson() gives the same tree: compact,
// keys in ascending byte order (each writer below lists them so), strings escaped as the JSON
// library escapes them followed by the HTML characters. Building the tree only to write it out
// cost most of the build.
class DocumentText {
public:
    explicit DocumentText(std::size_t expected) { text_.reserve(expected); }

    DocumentText& raw(std::string_view text) {
        text_ += text;
        return *this;
    }
    DocumentText& str(std::string_view value) {
        if (plain(value)) {
            text_ += '"';
            text_ += value;
            text_ += '"';
        } else {
            text_ += toJson(JsonMap(std::string(value)));
        }
        return *this;
    }
    DocumentText& num(std::int64_t value) {
        text_ += std::to_string(value);
        return *this;
    }
    DocumentText& strings(const std::vector<std::string>& values) {
        text_ += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) text_ += ',';
            str(values[i]);
        }
        text_ += ']';
        return *this;
    }
    std::string take() { return std::move(text_); }

private:
    // Printable ASCII that neither JSON nor the HTML escaping touches: written as it is. Anything
    // else goes through the library, so that escapes and the replacement of invalid UTF-8 are
    // exactly its own.
    static bool plain(std::string_view value) {
        static constexpr auto kPlain = [] {
            std::array<bool, 256> table{};
            for (int c = 0x20; c < 0x7f; ++c) table[static_cast<std::size_t>(c)] = true;
            for (unsigned char c : std::string_view("\"\\<>&")) table[c] = false;
            return table;
        }();
        for (unsigned char c : value)
            if (!kPlain[c]) return false;
        return true;
    }

    std::string text_;
};

// The VLESS outbounds differ only in their tag, server name and short id: the text around
// those three is written once per document and copied into each outbound.
class VlessText {
public:
    VlessText(const realityParams& params, std::string_view resolver) {
        DocumentText head(256);
        head.raw(R"({"domain_resolver":)").raw(resolver);
        head.raw(R"(,"flow":)").str(params.flow.empty() ? kDefaultFlow : std::string_view(params.flow));
        head.raw(R"(,"server":)").str(params.server);
        head.raw(R"(,"server_port":)").num(params.port == 0 ? kDefaultVlessPort : params.port);
        head.raw(R"(,"tag":)");
        head_ = head.take();
        DocumentText key(128);
        key.raw(R"(,"tls":{"enabled":true,"reality":{"enabled":true,"public_key":)").str(params.publicKey);
        key.raw(R"(,"short_id":)");
        key_ = key.take();
        DocumentText tail(128);
        tail.raw(R"(,"utls":{"enabled":true,"fingerprint":"chrome"}},"type":"vless","uuid":)").str(params.uuid);
        tail.raw("}");
        tail_ = tail.take();
    }

    void write(DocumentText& out, std::string_view tag, std::string_view serverName, std::string_view shortId) const {
        out.raw(head_).str(tag).raw(key_).str(shortId);
        out.raw(R"(},"server_name":)").str(serverName).raw(tail_);
    }

private:
    std::string head_;
    std::string key_;
    std::string tail_;
};

void writeHysteria2(DocumentText& out, const hqParams& hq, std::string_view resolver) {
    out.raw(R"({"domain_resolver":)").raw(resolver);
    if (!hq.obfsPassword.empty()) {
        out.raw(R"(,"obfs":{"password":)").str(hq.obfsPassword);
        out.raw(R"(,"type":)").str(hq.obfsType.empty() ? kDefaultObfsType : std::string_view(hq.obfsType));
        out.raw("}");
    }
    out.raw(R"(,"password":)").str(hq.password);
    out.raw(R"(,"server":)").str(hq.server);
    out.raw(R"(,"server_port":)").num(hq.port);
    out.raw(R"(,"tag":"hq","tls":{"enabled":true,"server_name":)").str(hq.sni);
    out.raw(R"(},"type":"hysteria2"})");
}

void writeUrltest(DocumentText& out, const std::vector<std::string>& members, int tolerance, std::string_view url) {
    out.raw(R"({"idle_timeout":"10m","interrupt_exist_connections":false,"interval":"1m","outbounds":)")
        .strings(members);
    out.raw(R"(,"tag":"proxy","tolerance":)").num(tolerance);
    out.raw(R"(,"type":"urltest","url":)").str(url);
    out.raw("}");
}

// Calls `add(mask, tagPrefix)` for the masks a document carries: every built-in mask for
// "auto" (or no name) but those left out, otherwise the named one, or the first when the name
// is unknown.
template <class Add>
void forEachOutboundMask(std::string_view maskId, const std::vector<std::string>& leftOut, Add&& add) {
    if (maskId.empty() || maskId == "auto") {
        for (const VpnMask& mask : builtinMasks)
            if (std::find(leftOut.begin(), leftOut.end(), mask.id) == leftOut.end()) add(mask, "mask-");
        return;
    }
    const VpnMask* chosen = findBuiltinMask(maskId);
    add(chosen ? *chosen : builtinMasks.front(), "rv-");
}

// The "dns" object; `suffixText` is the suffix list already written as a JSON array, or empty.
void writeDns(DocumentText& out, bool adBlocker, std::string_view suffixText) {
    out.raw(R"({"final":)").raw(adBlocker ? R"("dns_adguard")" : R"("local")");
    out.raw(R"(,"rules":[)");
    if (!suffixText.empty())
        out.raw(R"({"action":"route","domain_suffix":)").raw(suffixText).raw(R"(,"server":"dns_direct"})");
    out.raw(R"(],"servers":[{"tag":"local","type":"local"},)"
            R"({"server":"8.8.8.8","server_port":53,"tag":"dns_direct","type":"udp"})");
    if (adBlocker) out.raw(R"(,{"server":"94.140.14.14","server_port":53,"tag":"dns_adguard","type":"udp"})");
    out.raw("]}");
}

// The route rules, in the order the engine tries them:
//   - sniffing first, so the rules below see the TLS or HTTP host name of a client that hands
//     the inbound a bare address (a browser that looked the name up itself);
//   - the VPN server's own traffic direct: by address for an address literal (a single host,
//     /32 or /128), by name for a host name, which an address rule cannot hold;
//   - private addresses direct;
//   - with the ad blocker: every name looked up through AdGuard DNS, and a name it answers with
//     the unspecified address refused, whichever way the connection would have gone;
//   - the domain tunnel's sites looked up as the DNS rules say (8.8.8.8) and sent direct. The
//     lookup is made here because a connection the direct outbound resolves itself asks the
//     outbound's own resolver and skips the DNS rules.
void writeRouteRules(DocumentText& out, const std::string& server, bool adBlocker, std::string_view suffixText) {
    out.raw(R"({"action":"sniff"},)");
    if (isIpv4Literal(server) || isIpv6Literal(server)) {
        out.raw(R"({"ip_cidr":[)").str(server + (isIpv4Literal(server) ? "/32" : "/128"));
        out.raw(R"(],"outbound":"direct"})");
    } else {
        out.raw(R"({"domain":[)").str(server).raw(R"(],"outbound":"direct"})");
    }
    out.raw(R"(,{"ip_is_private":true,"outbound":"direct"})");
    if (adBlocker) {
        out.raw(R"(,{"action":"resolve","server":"dns_adguard"})"
                R"(,{"action":"reject","ip_cidr":["0.0.0.0/32","::/128"]})");
    }
    if (!suffixText.empty()) {
        out.raw(R"(,{"action":"resolve","domain_suffix":)").raw(suffixText).raw("}");
        out.raw(R"(,{"domain_suffix":)").raw(suffixText).raw(R"(,"outbound":"direct"})");
    }
}

std::string suffixListText(const std::vector<std::string>& suffixes) {
    if (suffixes.empty()) return {};
    return DocumentText(suffixes.size() * 16).strings(suffixes).take();
}

// The object a writer above made, for callers that want the tree; the text is our own.
JsonMap treeOf(const std::string& text) { return *readJson(text); }

}  // namespace

std::optional<std::string> withControllerSecret(std::string_view document, std::string_view secret) {
    constexpr std::string_view kSlot = R"("clash_api":{"external_controller":"127.0.0.1:9091","secret":)";
    const std::size_t at = document.find(kSlot);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t valueStart = at + kSlot.size();
    // The old value is a JSON string this builder wrote: its end is the next quote that no
    // backslash escapes.
    if (valueStart >= document.size() || document[valueStart] != '"') return std::nullopt;
    std::size_t end = valueStart + 1;
    while (end < document.size() && document[end] != '"') end += document[end] == '\\' ? 2 : 1;
    if (end >= document.size()) return std::nullopt;
    std::string out;
    out.reserve(document.size() + secret.size());
    out.append(document.substr(0, valueStart));
    DocumentText value(secret.size() + 2);
    out.append(value.str(secret).take());
    out.append(document.substr(end + 1));
    return out;
}

JsonMap makeDomainResolver() { return {{"server", "local"}, {"strategy", "prefer_ipv4"}}; }

JsonMap vlessOutbound(std::string_view tag, const realityParams& params, std::string_view serverName,
                      std::string_view shortId, const JsonMap& domainResolver) {
    DocumentText out(512);
    VlessText(params, toJson(domainResolver)).write(out, tag, serverName, shortId);
    return treeOf(out.take());
}

VlessOutbounds rvOutbounds(const realityParams& params, std::string_view maskId, const JsonMap& domainResolver) {
    VlessOutbounds result;
    const VlessText vlessText(params, toJson(domainResolver));
    forEachOutboundMask(maskId, params.leftOutMasks, [&](const VpnMask& mask, std::string_view prefix) {
        std::string tag = std::string(prefix) + std::string(mask.id);
        auto [sni, shortId] = maskIdentity(mask, params);
        DocumentText out(512);
        vlessText.write(out, tag, sni, shortId);
        result.outbounds.push_back(treeOf(out.take()));
        result.tags.push_back(std::move(tag));
    });
    return result;
}

JsonMap buildDNS(bool adBlocker, const std::vector<std::string>& domainSuffixes) {
    DocumentText out(256);
    writeDns(out, adBlocker, suffixListText(domainSuffixes));
    return treeOf(out.take());
}

Result<std::string> buildSingboxConfig(const realityParams& params, std::string_view maskId, std::string_view protocol,
                                       bool adBlocker, const std::vector<std::string>& domainSuffixes,
                                       const ConfigConstants& constants) {
    try {
        const std::string resolver = toJson(constants.domainResolver);
        const GroupPlan plan = planGroup(protocol, hqPresent(params));

        std::vector<std::string> members;
        members.reserve(builtinMasks.size() + 1);
        if (plan.withHq) members.emplace_back("hq");
        DocumentText vless(builtinMasks.size() * 420);
        const VlessText vlessText(params, resolver);
        forEachOutboundMask(maskId, params.leftOutMasks, [&](const VpnMask& mask, std::string_view prefix) {
            std::string tag = std::string(prefix) + std::string(mask.id);
            auto [sni, shortId] = maskIdentity(mask, params);
            if (members.size() > (plan.withHq ? 1u : 0u)) vless.raw(",");
            vlessText.write(vless, tag, sni, shortId);
            members.push_back(std::move(tag));
        });
        const std::string outboundsText = vless.take();

        // Written once, used by both the DNS and the route rules.
        const std::vector<std::string> suffixes = withAsciiForms(domainSuffixes);
        const std::string suffixText = suffixListText(suffixes);

        DocumentText out(outboundsText.size() + suffixText.size() * 2 + 2048);
        out.raw(R"({"dns":)");
        writeDns(out, adBlocker, suffixText);
        out.raw(R"(,"experimental":{"clash_api":{"external_controller":"127.0.0.1:9091","secret":""}},)"
                R"("inbounds":[{"listen":"127.0.0.1","listen_port":2080,"tag":"mixed","type":"mixed"}],)"
                R"("log":{"level":"info","timestamp":true},"outbounds":[)");
        out.raw(outboundsText);
        if (plan.withHq) {
            out.raw(",");
            writeHysteria2(out, *params.hq, resolver);
        }
        out.raw(",");
        writeUrltest(out, members, plan.tolerance, constants.connectivityCheckUrl);
        out.raw(R"(,{"domain_resolver":)").raw(resolver).raw(R"(,"tag":"direct","type":"direct"}],)");
        out.raw(R"("route":{"default_domain_resolver":)").raw(resolver);
        out.raw(R"(,"final":"proxy","rules":[)");
        writeRouteRules(out, params.server, adBlocker, suffixText);
        out.raw("]}}");
        return out.take();
    } catch (const nlohmann::json::exception& e) {
        return Error{e.what()};
    }
}

}  // namespace velmo::tunnel
