#pragma once
// The disguises the client can present: each mask is a TLS server name and a REALITY short id
// imitating one public web site. The table is build-time data and lives in builtin_masks.cpp.

#include <array>
#include <cstddef>
#include <string_view>

#include "common/json.h"

namespace velmo::tunnel {

struct VpnMask {
    std::string_view id;
    std::string_view name;         // display name
    std::string_view countryCode;  // ISO 3166 alpha-2, upper case; empty for the "auto" entry
    std::string_view sni;          // server name the REALITY handshake presents
    std::string_view shortId;      // REALITY short id, 8 lower-case hex digits; empty for "auto"
};

inline constexpr std::size_t kBuiltinMaskCount = 17;

// The fixed mask table, in display order. Never empty: its first entry stands in for an
// unrecognised mask id.
extern const std::array<VpnMask, kBuiltinMaskCount> builtinMasks;

// "Let the engine choose among all masks": listed first by /api/masks and named by the status
// report when the selected mask is "auto" or empty.
extern const VpnMask autoMask;

// The built-in entry whose id equals `id` exactly (case-sensitive), or nullptr.
const VpnMask* findBuiltinMask(std::string_view id);

// The mask as the page reads it: id, name, countryCode, sni, shortId in that order; shortId
// is left out when empty.
JsonRecord maskToJson(const VpnMask& mask);

}  // namespace velmo::tunnel
