#pragma once
// Where the browser that shows the app window lives, and how the system names web view hosts.

#include <filesystem>
#include <string>
#include <vector>

namespace velmo {

// The browser programs that can show the app window, in the order to try them. On Windows the
// two fixed Edge locations, then Chrome and Chromium where their installers put them. On POSIX
// the program named by VELMO_BROWSER (a path, or a name looked up on PATH); else, when a
// display is present (DISPLAY or WAYLAND_DISPLAY), each of Edge, Chromium and Chrome found on
// PATH, in that order. Empty when there is none.
std::vector<std::filesystem::path> findBrowsers();

// The image name under which this system's process snapshot reports web view host processes
// ("msedgewebview2.exe" on Windows).
std::string webViewHostImageName();

}  // namespace velmo
