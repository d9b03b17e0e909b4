#include "platform/registry_settings.h"

#include "platform/utf8_text.h"

namespace velmo {

namespace {

// The first failure of a few steps that all run whatever the earlier ones gave.
void keepFirst(Status& first, Status next) {
    if (first && !next) first = std::move(next);
}

}  // namespace

Status RegistryProxySettings::set(const std::string& address, const std::vector<std::string>& bypass) {
    std::string override;
    for (const auto& entry : bypass) {
        if (!override.empty()) override += ';';
        override += entry;
    }
    Status result;
    keepFirst(result, registry_.setDword(kInternetSettingsKey, "ProxyEnable", 1));
    // Each scheme its own entry: a browser gives a scheme without one the "socks" entry, as
    // SOCKS4, and then looks the name up itself, outside the tunnel; "https" makes it ask the
    // inbound for a CONNECT with the name instead.
    keepFirst(result, registry_.setString(kInternetSettingsKey, "ProxyServer",
                                          "http=" + address + ";https=" + address + ";socks=" + address));
    keepFirst(result, registry_.setString(kInternetSettingsKey, "ProxyOverride", override));
    registry_.notifySettingsChanged();
    return result;
}

Status RegistryProxySettings::clear() {
    Status result;
    keepFirst(result, registry_.setDword(kInternetSettingsKey, "ProxyEnable", 0));
    keepFirst(result, registry_.deleteValue(kInternetSettingsKey, "ProxyServer"));
    registry_.notifySettingsChanged();
    return result;
}

Result<bool> RegistryProxySettings::pointsAt(const std::string& address) {
    auto enable = registry_.readDword(kInternetSettingsKey, "ProxyEnable");
    if (!enable) return Error{enable.error()};
    if (enable->value_or(0) != 1) return false;
    auto server = registry_.readString(kInternetSettingsKey, "ProxyServer");
    if (!server) return Error{server.error()};
    return server->value_or(std::string()).find(address) != std::string::npos;
}

Status RegistryLoginItem::set(const std::filesystem::path& program) {
    return registry_.setString(kRunKey, kRunValueName, "\"" + pathToUtf8(program) + "\"");
}

Status RegistryLoginItem::remove() { return registry_.deleteValue(kRunKey, kRunValueName); }

Result<std::optional<std::string>> RegistryLoginItem::read() { return registry_.readString(kRunKey, kRunValueName); }

}  // namespace velmo
