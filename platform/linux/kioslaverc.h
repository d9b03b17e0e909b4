#pragma once
// Reading and changing entries of a KDE configuration file (KConfig's ini form, as in
// kioslaverc) as text: every line the change does not concern stays byte for byte, comments,
// other groups, line ends (LF or CRLF) and all.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace velmo::kconfig {

// The value of `key` in `group` as KDE programs read it: the last plain entry (a "[$e]" or other
// "[$...]" mark allowed, a locale such as "key[de]" not) in any of the group's sections, with
// KConfig's escapes undone. nullopt when there is none.
std::optional<std::string> readEntry(std::string_view text, std::string_view group, std::string_view key);

// Sets each key of `entries` in `group`: the line KDE programs read now (see readEntry) is
// rewritten as "key=value"; a key without one is added at the end of the group's last section;
// a missing group is added at the end of the file. An error, and nothing changed, when the file,
// the group or one of the keys is locked with "[$i]".
Result<std::string> writeEntries(std::string_view text, std::string_view group,
                                 const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace velmo::kconfig
