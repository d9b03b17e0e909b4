#pragma once
// The system proxy and the login item in the per-user registry, as Windows keeps them: the
// Internet Settings values and the Run value. The rules live here once; the registry itself is
// reached through UserRegistry, which Windows fills with HKEY_CURRENT_USER and the POSIX build
// with a JSON file that stands in for it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/desktop_settings.h"

namespace velmo {

// Registry keys the client uses (per-user hive).
inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kInternetSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr const char* kRunValueName = "VelmoVPN";

// The few operations on the current user's registry that the settings need. Each call opens
// the key and closes it again.
class UserRegistry {
public:
    virtual ~UserRegistry() = default;

    virtual Status setString(const std::string& key, const std::string& name, const std::string& value) = 0;
    virtual Status setDword(const std::string& key, const std::string& name, std::uint32_t value) = 0;
    // A missing value (or key) is not an error.
    virtual Status deleteValue(const std::string& key, const std::string& name) = 0;
    // nullopt when the value is missing; an error when it cannot be read or has another type.
    virtual Result<std::optional<std::string>> readString(const std::string& key, const std::string& name) = 0;
    virtual Result<std::optional<std::uint32_t>> readDword(const std::string& key, const std::string& name) = 0;
    // Tells running programs that the internet settings changed.
    virtual void notifySettingsChanged() = 0;
};

// "ProxyEnable", "ProxyServer" ("http=<address>;https=<address>;socks=<address>") and "ProxyOverride" (the
// bypass list joined by ";") under Internet Settings. Clearing switches the proxy off and
// deletes "ProxyServer"; "ProxyOverride" stays.
class RegistryProxySettings final : public SystemProxySettings {
public:
    explicit RegistryProxySettings(UserRegistry& registry) : registry_(registry) {}

    Status set(const std::string& address, const std::vector<std::string>& bypass) override;
    Status clear() override;
    // "ProxyEnable" exactly 1 and "ProxyServer" containing `address` anywhere.
    Result<bool> pointsAt(const std::string& address) override;
    // The three values, each with its value or as missing.
    Result<std::string> capture(const std::string& ownAddress) override;
    Status restore(const std::string& captured) override;

private:
    UserRegistry& registry_;
};

// The Run value "VelmoVPN": the program's full path in double quotes, without arguments.
class RegistryLoginItem final : public LoginItem {
public:
    explicit RegistryLoginItem(UserRegistry& registry) : registry_(registry) {}

    Status set(const std::filesystem::path& program) override;
    Status remove() override;
    Result<std::optional<std::string>> read() override;

private:
    UserRegistry& registry_;
};

// The JSON file that stands in for the per-user registry where there is none: one object per
// key, holding its values (numbers for REG_DWORD, strings for REG_SZ). Several processes may
// share the file; each change is one locked read-change-replace. POSIX only.
std::unique_ptr<UserRegistry> makeRegistryFile(std::filesystem::path file);

}  // namespace velmo
