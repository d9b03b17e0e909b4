// The browser that shows the app window on Windows: the program VELMO_BROWSER names, else
// Microsoft Edge at its two fixed locations, then Google Chrome and Chromium where their
// installers put them (for every user under Program Files, for one user under the local
// application-data folder): Edge can be missing, removed in some regions.

#include "platform/browser.h"

#include <windows.h>

#include <cstdlib>

namespace velmo {

std::vector<std::filesystem::path> findBrowsers() {
    if (const wchar_t* named = _wgetenv(L"VELMO_BROWSER"); named && *named) {
        std::filesystem::path p(named);
        if (p.has_parent_path()) return {p};
        // A bare name: the folders of PATH in order (an empty entry, the working directory,
        // is never searched), with ".exe" added when the name has no extension.
        if (!p.has_extension()) p += L".exe";
        const wchar_t* path = _wgetenv(L"PATH");
        std::wstring_view dirs = path ? path : L"";
        while (!dirs.empty()) {
            const auto semicolon = dirs.find(L';');
            const std::wstring_view dir = dirs.substr(0, semicolon);
            if (!dir.empty()) {
                const auto candidate = std::filesystem::path(dir) / p;
                std::error_code ec;
                if (std::filesystem::is_regular_file(candidate, ec)) return {candidate};
            }
            if (semicolon == std::wstring_view::npos) break;
            dirs.remove_prefix(semicolon + 1);
        }
        return {};
    }
    std::vector<std::filesystem::path> found{
        std::filesystem::path(L"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe"),
        std::filesystem::path(L"C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe")};
    const auto under = [&found](const wchar_t* variable, const wchar_t* rest) {
        const wchar_t* base = _wgetenv(variable);
        if (base && *base) found.push_back(std::filesystem::path(base) / rest);
    };
    for (const wchar_t* variable : {L"ProgramFiles", L"ProgramFiles(x86)", L"LOCALAPPDATA"})
        under(variable, L"Google\\Chrome\\Application\\chrome.exe");
    for (const wchar_t* variable : {L"ProgramFiles", L"ProgramFiles(x86)", L"LOCALAPPDATA"})
        under(variable, L"Chromium\\Application\\chrome.exe");
    return found;
}

std::string webViewHostImageName() { return "msedgewebview2.exe"; }

}  // namespace velmo
