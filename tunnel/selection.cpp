#include "tunnel/selection.h"

#include <filesystem>
#include <system_error>

#include "tunnel/builtin_masks.h"

namespace velmo::tunnel {
namespace {

// The stamp of the cached engine configuration; without it the next connect rebuilds.
void forgetCachedConfig(AppDir& appDir) {
    std::error_code ignored;
    // With the error code overload a missing file is no error, and a failed removal does not
    // throw.
    std::filesystem::remove(appDir.file("config.version"), ignored);
}

}  // namespace

std::string normalizeMaskId(std::string maskId) { return maskId.empty() ? "auto" : maskId; }

std::string normalizeProtocol(std::string protocol) {
    if (protocol == "auto" || protocol == "hq" || protocol == "rv") return protocol;
    return "auto";
}

Status selectMask(SettingsStore& settings, AppDir& appDir, std::string maskId) {
    std::string id = normalizeMaskId(std::move(maskId));
    if (Status saved = settings.update([&](Settings& s) { s.selectedMaskId = id; }); !saved) return saved;
    forgetCachedConfig(appDir);
    return {};
}

Status selectServer(SettingsStore& settings, AppDir& appDir, std::string serverId, std::string serverHost) {
    Status saved = settings.update([&](Settings& s) {
        s.selectedServerId = serverId;
        s.selectedServerHost = serverHost;
    });
    if (!saved) return saved;
    forgetCachedConfig(appDir);
    return {};
}

Status selectProtocol(SettingsStore& settings, AppDir& appDir, std::string protocol) {
    std::string value = normalizeProtocol(std::move(protocol));
    if (Status saved = settings.update([&](Settings& s) { s.selectedProtocol = value; }); !saved) return saved;
    forgetCachedConfig(appDir);
    return {};
}

JsonRecord masksJson() {
    JsonRecord masks = JsonRecord::array();
    masks.push_back(maskToJson(autoMask));
    for (const VpnMask& m : builtinMasks) masks.push_back(maskToJson(m));
    JsonRecord out;
    out["masks"] = std::move(masks);
    return out;
}

}  // namespace velmo::tunnel
