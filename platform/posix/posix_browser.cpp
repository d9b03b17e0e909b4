// Browser location on POSIX: the program VELMO_BROWSER names, else Edge, Chromium or Chrome
// from PATH when there is a display to show a window on.

#include "platform/browser.h"

#include <cstdlib>
#include <string_view>
#include <unistd.h>

namespace velmo {
namespace {

bool isExecutableFile(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// The first executable file called `name` in the directories of PATH.
std::filesystem::path onPath(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (true) {
        const auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        if (!dir.empty()) {  // an empty entry would mean the working directory: never searched
            auto candidate = std::filesystem::path(dir) / name;
            if (isExecutableFile(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return {};
        dirs.remove_prefix(colon + 1);
    }
}

bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* v = std::getenv(name); v && *v) return true;
    return false;
}

}  // namespace

std::vector<std::filesystem::path> findBrowsers() {
    if (const char* named = std::getenv("VELMO_BROWSER"); named && *named) {
        std::filesystem::path p(named);
        if (p.has_parent_path()) return {p};
        auto found = onPath(named);
        return found.empty() ? std::vector<std::filesystem::path>{} : std::vector{found};
    }
    if (!hasDisplay()) return {};
    std::vector<std::filesystem::path> out;
    for (const char* name : {"microsoft-edge", "microsoft-edge-stable", "chromium", "chromium-browser", "google-chrome",
                             "google-chrome-stable"}) {
        auto found = onPath(name);
        if (!found.empty()) out.push_back(found);
    }
    return out;
}

std::string webViewHostImageName() { return "msedgewebview2"; }

}  // namespace velmo
