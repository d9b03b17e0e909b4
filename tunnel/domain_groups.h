#pragma once
// The groups of sites the domain tunnel can send around the VPN. The table is build-time data
// and lives in domain_groups.cpp.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::tunnel {

struct DomainGroup {
    std::string_view id;
    std::string_view name;                      // display name
    std::string_view badge;                     // short text shown beside the name
    std::span<const std::string_view> domains;  // domain suffixes, in the engine's order
};

inline constexpr std::size_t kDomainGroupCount = 7;

// The fixed group table, in display order.
extern const std::array<DomainGroup, kDomainGroupCount> domainGroups;

// The suffixes of every group whose id is among `enabledIds`, walking the table in its own
// order: the order of `enabledIds`, its repeats and ids that name no group do not matter.
std::vector<std::string> domainSuffixesFor(const std::vector<std::string>& enabledIds);

}  // namespace velmo::tunnel
