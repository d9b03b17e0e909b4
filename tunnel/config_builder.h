#pragma once
// Turns the service's connection parameters and the user's choices into the engine's
// configuration document. Pure: no file, network or lock is touched.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace velmo::tunnel {

// A server name and short id the service chose for one mask; replaces both built-in values.
struct MaskOverride {
    std::string maskId;
    std::string sni;
    std::string shortId;
};

// The Hysteria2 server, when the service offers one.
struct hqParams {
    std::string server;     // empty: there is no hq server
    std::int64_t port = 0;  // written unchanged
    std::string password;
    std::string sni;
    std::string obfsType;      // empty stands for "salamander"
    std::string obfsPassword;  // empty: no obfuscation
};

// Connection parameters as the service delivers them.
struct realityParams {
    std::string server;     // VLESS server address, expected to be an IPv4 literal
    std::int64_t port = 0;  // 0 stands for 443
    std::string uuid;
    std::string publicKey;
    std::string flow;  // empty stands for "xtls-rprx-vision"
    std::vector<MaskOverride> masks;
    std::optional<hqParams> hq;
    // Not the service's: the ids of built-in masks the client leaves out of "auto" because
    // their parameters cannot work (see params_check.h).
    std::vector<std::string> leftOutMasks;
};

// Values fixed for the whole run, made once at start and shared read-only.
struct ConfigConstants {
    JsonMap domainResolver;            // see makeDomainResolver()
    std::string connectivityCheckUrl;  // the URL the urltest group fetches
};

// {"server":"local","strategy":"prefer_ipv4"}: how the engine resolves server names.
JsonMap makeDomainResolver();

struct VlessOutbounds {
    std::vector<JsonMap> outbounds;
    std::vector<std::string> tags;  // same order as outbounds
};

// "auto" or empty: one outbound per built-in mask, tagged "mask-<id>". Any other id: one
// outbound, tagged "rv-<id>" of the matching mask, or of the first mask when none matches.
VlessOutbounds rvOutbounds(const realityParams& params, std::string_view maskId, const JsonMap& domainResolver);

JsonMap vlessOutbound(std::string_view tag, const realityParams& params, std::string_view serverName,
                      std::string_view shortId, const JsonMap& domainResolver);

JsonMap buildDNS(bool adBlocker, const std::vector<std::string>& domainSuffixes);

// The whole document as one compact line, keys in ascending byte order in every object. The
// caller has already turned an empty mask id or protocol into "auto" and applied any server
// override to `params`. The only error is a serialisation failure.
Result<std::string> buildSingboxConfig(const realityParams& params, std::string_view maskId, std::string_view protocol,
                                       bool adBlocker, const std::vector<std::string>& domainSuffixes,
                                       const ConfigConstants& constants);

// `document` (one this builder wrote) with `secret` as its control API secret; nullopt when the
// document has no control API entry of the builder's form.
std::optional<std::string> withControllerSecret(std::string_view document, std::string_view secret);

}  // namespace velmo::tunnel
