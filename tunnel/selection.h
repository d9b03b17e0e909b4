#pragma once
// The user's choice of mask, server and protocol. Each choice is stored in the settings as one
// copy-change-store step under the settings store, so two choices made at the same moment
// never lose each other, and removes config.version so that the configuration cached for the
// old choice is not used again. A running engine is not touched.

#include <string>
#include <string_view>

#include "settings/settings_store.h"
#include "common/app_dir.h"
#include "common/json.h"

namespace velmo::tunnel {

// An empty mask id becomes "auto"; any other id is kept, even one that names no mask.
std::string normalizeMaskId(std::string maskId);
// "auto", "hq" and "rv" (exactly, case-sensitive) are kept; anything else becomes "auto".
std::string normalizeProtocol(std::string protocol);

// Each stores the choice in the settings, then forgets the cached configuration so that the next
// connect builds one for it. A save that fails is the error, and changes nothing; removing
// config.version is best effort.
Status selectMask(SettingsStore& settings, AppDir& appDir, std::string maskId);
// An empty host means no server override.
Status selectServer(SettingsStore& settings, AppDir& appDir, std::string serverId, std::string serverHost);
Status selectProtocol(SettingsStore& settings, AppDir& appDir, std::string protocol);

// The /api/masks reply: {"masks":[the "auto" entry, then every built-in mask in table order]}.
JsonRecord masksJson();

}  // namespace velmo::tunnel
