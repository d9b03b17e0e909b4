/*
 * Loads and saves which domain groups are enabled, and joins that choice with the fixed group
 * table for the page. Loading falls back to the default rather than reporting an error, while
 * saving returns the outcome of the write.
 */
#include "tunnel/domain_tunnel.h"

#include <set>

#include "common/files.h"
#include "tunnel/domain_groups.h"

namespace velmo::tunnel {
namespace {

constexpr const char* kFileName = "domain_tunnel.json";

}  // namespace

std::vector<std::string> defaultDomainTunnelEnabled() { return {"ru_sites", "gov_ru"}; }

std::vector<std::string> loadDomainTunnelEnabled(AppDir& appDir) {
    (void)appDir.ensure();
    auto text = readFile(appDir.file(kFileName));
    if (!text) return defaultDomainTunnelEnabled();

    std::vector<std::string> enabled;
    bool initialized = false;
    Status read =
        readJsonRecord(*text, [&](JsonFields& f) { f.read("enabled", enabled).read("initialized", initialized); });
    // The mark tells a deliberately emptied choice from none at all: an empty list with
    // initialized true is returned empty, a list holding "vk" counts even without the mark, and an
    // empty list without it gives the default.
    if (read && (initialized || !enabled.empty())) return enabled;
    return defaultDomainTunnelEnabled();
}

Status saveDomainTunnelEnabled(AppDir& appDir, const std::optional<std::vector<std::string>>& ids) {
    (void)appDir.ensure();
    JsonMap doc;
    doc["enabled"] = ids ? JsonMap(*ids) : JsonMap(nullptr);
    doc["initialized"] = true;
    return writeFileAtomic(appDir.file(kFileName), toJson(doc));
}

JsonMap domainTunnelGroupsJson(const std::vector<std::string>& enabledIds) {
    // The transparent comparison lets the string_view ids be looked up directly. Ids that match no
    // group are ignored, since the loop walks the table.
    std::set<std::string, std::less<>> enabled(enabledIds.begin(), enabledIds.end());
    JsonMap groups = JsonMap::array();
    for (const DomainGroup& g : domainGroups) {
        JsonMap domains = JsonMap::array();
        for (std::string_view d : g.domains) domains.push_back(std::string(d));
        groups.push_back({{"badge", std::string(g.badge)},
                          {"domains", std::move(domains)},
                          {"enabled", enabled.count(g.id) > 0},
                          {"id", std::string(g.id)},
                          {"name", std::string(g.name)}});
    }
    return {{"groups", std::move(groups)}};
}

}  // namespace velmo::tunnel
