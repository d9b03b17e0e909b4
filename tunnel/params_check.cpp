#include "tunnel/params_check.h"

#include <algorithm>

#include "tunnel/builtin_masks.h"

namespace velmo::tunnel {
namespace {

// A REALITY public key: 32 bytes in unpadded base64url, 43 characters.
bool isRealityKey(std::string_view key) {
    if (key.size() != 43) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// A REALITY short id: up to 8 bytes in hexadecimal (the engine stops on a longer one).
bool isShortId(std::string_view id) {
    if (id.size() % 2 != 0 || id.size() > 16) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

bool isPort(std::int64_t port) { return port >= 1 && port <= 65535; }

std::string inQuotes(std::string_view value) { return "\"" + std::string(value) + "\""; }

// What is wrong with one mask's server name and short id, or empty.
std::string maskFault(const VpnMask& mask, const realityParams& params) {
    std::string sni(mask.sni);
    std::string shortId(mask.shortId);
    for (const MaskOverride& o : params.masks) {
        if (o.maskId != mask.id) continue;
        sni = o.sni;
        shortId = o.shortId;
        break;
    }
    if (sni.empty()) return "пустое имя сервера (sni)";
    if (!isShortId(shortId)) return "неверный shortId " + inQuotes(shortId);
    return {};
}

// What is wrong with the Hysteria2 server, or empty.
std::string hqFault(const hqParams& hq) {
    if (!isPort(hq.port)) return "порт " + std::to_string(hq.port);
    if (!hq.obfsPassword.empty() && !hq.obfsType.empty() && hq.obfsType != "salamander")
        return "неподдерживаемый obfs_type " + inQuotes(hq.obfsType);
    return {};
}

}  // namespace

Result<CheckedParams> checkServiceParams(realityParams params, std::string_view maskId, std::string_view protocol) {
    CheckedParams out;
    const std::string prefix = "параметр сервиса ";
    if (!params.flow.empty() && params.flow != "xtls-rprx-vision")
        return Error{prefix + "flow " + inQuotes(params.flow) + " не поддерживается"};
    if (params.port != 0 && !isPort(params.port))
        return Error{prefix + "port " + std::to_string(params.port) + " вне диапазона 1–65535"};
    if (!isRealityKey(params.publicKey))
        return Error{prefix + "publicKey " + inQuotes(params.publicKey) + " не ключ REALITY"};

    if (maskId.empty() || maskId == "auto") {
        for (const VpnMask& mask : builtinMasks) {
            if (std::string fault = maskFault(mask, params); !fault.empty()) {
                params.leftOutMasks.emplace_back(mask.id);
                out.notes.push_back("VELMO: маска " + std::string(mask.id) + " исключена: " + fault);
            }
        }
        if (params.leftOutMasks.size() == builtinMasks.size())
            return Error{prefix + "masks: ни одна маска не пригодна (" +
                         out.notes.front().substr(out.notes.front().find(": ") + 2) + ")"};
    } else {
        const VpnMask* chosen = findBuiltinMask(maskId);
        const VpnMask& mask = chosen ? *chosen : builtinMasks.front();
        if (std::string fault = maskFault(mask, params); !fault.empty())
            return Error{prefix + "маска " + std::string(mask.id) + ": " + fault};
    }

    const bool hqInGroup = protocol == "auto" || protocol == "hq";
    if (hqInGroup && params.hq && !params.hq->server.empty()) {
        if (std::string fault = hqFault(*params.hq); !fault.empty()) {
            out.notes.push_back("VELMO: Hysteria2 (hq) исключён: " + fault);
            params.hq.reset();
        }
    }
    out.params = std::move(params);
    return out;
}

}  // namespace velmo::tunnel
