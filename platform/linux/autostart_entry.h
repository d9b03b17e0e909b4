#pragma once
// The login item of a Linux desktop: an XDG autostart entry, "velmo-vpn.desktop" in
// $XDG_CONFIG_HOME/autostart, which session managers run when the user logs in.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/desktop_settings.h"

namespace velmo {

inline constexpr const char* kAutostartFileName = "velmo-vpn.desktop";

// The Exec value that runs `program` without arguments, as it stands in a desktop file: the
// path as one quoted argument (", `, $ and \ escaped with a backslash), % doubled, then the
// file's own string escapes (\ doubled; line breaks, tabs and carriage returns as \n, \t, \r).
// A path that is not UTF-8 text, or holds another control character, cannot be written.
Result<std::string> desktopExecValue(const std::filesystem::path& program);

// The autostart folder of the user: $XDG_CONFIG_HOME/autostart, where XDG_CONFIG_HOME counts
// only as an absolute path, else ~/.config/autostart; empty when neither is known.
std::filesystem::path autostartFolder(const std::optional<std::string>& configHome,
                                      const std::optional<std::string>& home);

class AutostartEntry final : public LoginItem {
public:
    explicit AutostartEntry(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // Writes the entry in one step (mode 0644); a link at its name is replaced, not followed.
    Status set(const std::filesystem::path& program) override;
    // Removes the entry (a link there is removed itself); a missing one is not an error.
    Status remove() override;
    // The entry's Exec value as written; nullopt without an entry.
    Result<std::optional<std::string>> read() override;

    std::filesystem::path file() const { return folder_ / kAutostartFileName; }

private:
    std::filesystem::path folder_;
};

}  // namespace velmo
