#pragma once
// The user's choice of domain groups that bypass the VPN, kept in domain_tunnel.json:
// {"enabled":[ids...] or null,"initialized":true}. The file is the only state; each POST
// replaces it whole and every reader reads it afresh, so no lock is needed.

#include <optional>
#include <string>
#include <vector>

#include "common/app_dir.h"
#include "common/json.h"
#include "common/result.h"

namespace velmo::tunnel {

// The choice used whenever no valid one is stored: "ru_sites" and "gov_ru".
std::vector<std::string> defaultDomainTunnelEnabled();

// The stored group ids, as stored (possibly empty, unknown ids and repeats kept); the default
// when the file is missing, unreadable, not the expected object, or holds neither a choice
// nor the initialized mark.
std::vector<std::string> loadDomainTunnelEnabled(AppDir& appDir);

// Replaces the file with {"enabled": ids, "initialized": true}; an absent list is written as null.
Status saveDomainTunnelEnabled(AppDir& appDir, const std::optional<std::vector<std::string>>& ids);

// The GET reply: {"groups":[{"badge","domains","enabled","id","name"}, ...]} in table order.
JsonMap domainTunnelGroupsJson(const std::vector<std::string>& enabledIds);

}  // namespace velmo::tunnel
