#include "common/utf8_text.h"

#include <windows.h>

#include "platform/win32/win32_text.h"

namespace velmo {

// Through the client's own conversions rather than path(std::u8string) and path::u8string(),
// which throw on a malformed sequence or an unpaired surrogate.
std::filesystem::path pathFromUtf8(std::string_view utf8) { return std::filesystem::path(win32::toWide(utf8)); }

std::string pathToUtf8(const std::filesystem::path& path) { return win32::toUtf8(path.native()); }

std::optional<std::string> environmentText(const char* name) {
    const std::wstring wideName = win32::toWide(name);
    SetLastError(ERROR_SUCCESS);
    DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (size == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    // The value may change between the two calls; retry until it fits.
    for (;;) {
        std::wstring value(size, L'\0');
        const DWORD written = GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
        if (written == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (written < size) {
            value.resize(written);
            return win32::toUtf8(value);
        }
        size = written;
    }
}

}  // namespace velmo
