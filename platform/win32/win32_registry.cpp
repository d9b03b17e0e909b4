// The current user's registry hive (HKEY_CURRENT_USER) and WinINet's reload of the internet
// settings, behind UserRegistry.

#include "platform/win32/win32_platform.h"

#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "common/startup_log.h"
#include "platform/win32/win32_text.h"

namespace velmo {
namespace {

using win32::errorText;
using win32::toUtf8;
using win32::toWide;

// A registry key of the current user, closed when it goes out of scope.
class RegistryKey {
public:
    // RegOpenKeyExW opens existing keys only, so a write under an absent key fails instead of
    // creating it. The status is kept beside the handle: callers test get() first, and ask
    // missing() or openError() only after a null.
    RegistryKey(const std::string& path, REGSAM access) {
        status_ = RegOpenKeyExW(HKEY_CURRENT_USER, toWide(path).c_str(), 0, access, &key_);
        // Null is the one mark of a failed open that get()'s callers and the destructor go by.
        if (status_ != ERROR_SUCCESS) key_ = nullptr;
    }
    ~RegistryKey() {
        if (key_) RegCloseKey(key_);
    }
    // A copy would close the same handle a second time.
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    HKEY get() const { return key_; }
    // The key does not exist (as opposed to one that cannot be opened).
    bool missing() const { return status_ == ERROR_FILE_NOT_FOUND; }
    Error openError(const std::string& path) const { return Error{"registry key " + path + ": " + errorText(status_)}; }

private:
    HKEY key_ = nullptr;
    LSTATUS status_ = ERROR_SUCCESS;
};

// WinINet's 12xxx codes are not in the system's message table, which is all errorText searches, so
// 12009 would come out as a bare "error (12009)" without these names.
std::string wininetErrorName(DWORD code) {
    switch (code) {
        case ERROR_INTERNET_INCORRECT_HANDLE_TYPE: return "ERROR_INTERNET_INCORRECT_HANDLE_TYPE (12018)";
        case ERROR_INTERNET_INVALID_OPTION: return "ERROR_INTERNET_INVALID_OPTION (12009)";
        case ERROR_INTERNET_INTERNAL_ERROR: return "ERROR_INTERNET_INTERNAL_ERROR (12004)";
        case ERROR_INVALID_PARAMETER: return "ERROR_INVALID_PARAMETER (87)";
        case ERROR_CALL_NOT_IMPLEMENTED: return "ERROR_CALL_NOT_IMPLEMENTED (120)";
        default: return errorText(code);
    }
}

class Win32Registry final : public UserRegistry {
public:
    explicit Win32Registry(std::filesystem::path startupLog) : notes_(std::move(startupLog)) {}

    Status setString(const std::string& key, const std::string& name, const std::string& value) override {
        RegistryKey k(key, KEY_SET_VALUE);
        if (!k.get()) return k.openError(key);
        const std::wstring data = toWide(value);
        const LSTATUS rc =
            RegSetValueExW(k.get(), toWide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                           static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
        if (rc != ERROR_SUCCESS) return Error{"registry value " + name + ": " + errorText(rc)};
        return {};
    }

    Status setDword(const std::string& key, const std::string& name, std::uint32_t value) override {
        RegistryKey k(key, KEY_SET_VALUE);
        if (!k.get()) return k.openError(key);
        const DWORD data = value;
        const LSTATUS rc = RegSetValueExW(k.get(), toWide(name).c_str(), 0, REG_DWORD,
                                          reinterpret_cast<const BYTE*>(&data), sizeof data);
        if (rc != ERROR_SUCCESS) return Error{"registry value " + name + ": " + errorText(rc)};
        return {};
    }

    Status deleteValue(const std::string& key, const std::string& name) override {
        RegistryKey k(key, KEY_SET_VALUE);
        if (!k.get()) return k.missing() ? Status{} : Status{k.openError(key)};
        const LSTATUS rc = RegDeleteValueW(k.get(), toWide(name).c_str());
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
            return Error{"registry value " + name + ": " + errorText(rc)};
        return {};
    }

    Result<std::optional<std::string>> readString(const std::string& key, const std::string& name) override {
        RegistryKey k(key, KEY_QUERY_VALUE);
        if (!k.get()) {
            if (k.missing()) return std::optional<std::string>{};
            return k.openError(key);
        }
        const std::wstring wideName = toWide(name);
        for (int attempt = 0; attempt < 4; ++attempt) {
            DWORD type = 0, bytes = 0;
            LSTATUS rc = RegQueryValueExW(k.get(), wideName.c_str(), nullptr, &type, nullptr, &bytes);
            if (rc == ERROR_FILE_NOT_FOUND) return std::optional<std::string>{};
            if (rc != ERROR_SUCCESS) return Error{"registry value " + name + ": " + errorText(rc)};
            if (type != REG_SZ && type != REG_EXPAND_SZ) return Error{"registry value " + name + " is not a string"};
            std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
            DWORD got = static_cast<DWORD>(data.size() * sizeof(wchar_t));
            rc =
                RegQueryValueExW(k.get(), wideName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &got);
            if (rc == ERROR_MORE_DATA) continue;  // it grew meanwhile
            if (rc == ERROR_FILE_NOT_FOUND) return std::optional<std::string>{};
            if (rc != ERROR_SUCCESS) return Error{"registry value " + name + ": " + errorText(rc)};
            if (type != REG_SZ && type != REG_EXPAND_SZ) return Error{"registry value " + name + " is not a string"};
            data.resize(got / sizeof(wchar_t));
            // The stored data need not end with a terminator, or may carry several.
            if (auto nul = data.find(L'\0'); nul != std::wstring::npos) data.resize(nul);
            return std::optional<std::string>{toUtf8(data)};
        }
        return Error{"registry value " + name + ": keeps changing"};
    }

    Result<std::optional<std::uint32_t>> readDword(const std::string& key, const std::string& name) override {
        RegistryKey k(key, KEY_QUERY_VALUE);
        if (!k.get()) {
            if (k.missing()) return std::optional<std::uint32_t>{};
            return k.openError(key);
        }
        DWORD type = 0, data = 0, bytes = sizeof data;
        const LSTATUS rc =
            RegQueryValueExW(k.get(), toWide(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data), &bytes);
        if (rc == ERROR_FILE_NOT_FOUND) return std::optional<std::uint32_t>{};
        if (rc == ERROR_MORE_DATA || (rc == ERROR_SUCCESS && (type != REG_DWORD || bytes != sizeof data)))
            return Error{"registry value " + name + " is not a number"};
        if (rc != ERROR_SUCCESS) return Error{"registry value " + name + ": " + errorText(rc)};
        return std::optional<std::uint32_t>{data};
    }

    // Call this after the values are written: the reload takes them from the registry.
    void notifySettingsChanged() override {
        // Running programs reread the settings; a refusal is noted, never fatal.
        if (!InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0))
            note("InternetSetOptionW(INTERNET_OPTION_SETTINGS_CHANGED): " + wininetErrorName(GetLastError()));
        // Tried even when the first call was refused; each refusal is noted under its own text.
        if (!InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0))
            note("InternetSetOptionW(INTERNET_OPTION_REFRESH): " + wininetErrorName(GetLastError()));
    }

private:
    // Each failure text once per run, so a system that always refuses fills no log.
    void note(const std::string& text) {
        // Held across both the search and the write, so two threads with the same failure cannot
        // both log it.
        std::lock_guard lock(notesLock_);
        // The whole text is compared, so the same call refused with a different code is logged
        // again.
        if (std::find(noted_.begin(), noted_.end(), text) != noted_.end()) return;
        noted_.push_back(text);
        notes_.write(text);
    }

    StartupLog notes_;
    std::mutex notesLock_;  // guards noted_
    std::vector<std::string> noted_;
};

}  // namespace

std::unique_ptr<UserRegistry> makeWin32Registry(std::filesystem::path startupLog) {
    return std::make_unique<Win32Registry>(std::move(startupLog));
}

}  // namespace velmo
