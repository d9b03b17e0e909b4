#include "platform/registry_settings.h"

#include "common/json.h"
#include "common/utf8_text.h"

namespace velmo {

namespace {

// The first failure of a few steps that all run whatever the earlier ones gave.
void keepFirst(Status& first, Status next) {
    // A Status tests true on success, so once `first` holds an error later ones are dropped.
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
    // A missing "ProxyEnable" counts as 0, so the answer is false without reading "ProxyServer".
    if (enable->value_or(0) != 1) return false;
    auto server = registry_.readString(kInternetSettingsKey, "ProxyServer");
    if (!server) return Error{server.error()};
    return server->value_or(std::string()).find(address) != std::string::npos;
}

Result<std::string> RegistryProxySettings::capture(const std::string& ownAddress) {
    auto enable = registry_.readDword(kInternetSettingsKey, "ProxyEnable");
    if (!enable) return Error{enable.error()};
    JsonMap out = JsonMap::object();
    out["ProxyEnable"] = *enable ? JsonMap(**enable) : JsonMap();
    for (const char* name : {"ProxyServer", "ProxyOverride"}) {
        auto value = registry_.readString(kInternetSettingsKey, name);
        if (!value) return Error{value.error()};
        out[name] = *value ? JsonMap(**value) : JsonMap();
    }
    // Switched off but naming the engine: what a run that ended half way left, which a clear
    // deletes; put back, it would wait for the user's next switch-on with a dead address.
    const JsonMap& server = out["ProxyServer"];
    if (enable->value_or(0) != 1 && !ownAddress.empty() && server.is_string() &&
        server.get<std::string>().find(ownAddress) != std::string::npos)
        out["ProxyServer"] = JsonMap();
    return toJson(out);
}

Status RegistryProxySettings::restore(const std::string& captured) {
    auto saved = readJson(captured);
    if (!saved || !saved->is_object()) return Error{"the saved proxy settings cannot be read"};
    Status result;
    // A missing "ProxyEnable" reads as 0 and comes back as 0, as a clear leaves it; a missing
    // "ProxyServer" is deleted again; a missing "ProxyOverride" keeps the client's list, as a
    // clear does.
    const JsonMap& enable = (*saved)["ProxyEnable"];
    keepFirst(result, registry_.setDword(kInternetSettingsKey, "ProxyEnable",
                                         enable.is_number_unsigned() ? enable.get<std::uint32_t>() : 0));
    const JsonMap& server = (*saved)["ProxyServer"];
    if (server.is_string())
        keepFirst(result, registry_.setString(kInternetSettingsKey, "ProxyServer", server.get<std::string>()));
    else
        keepFirst(result, registry_.deleteValue(kInternetSettingsKey, "ProxyServer"));
    const JsonMap& override = (*saved)["ProxyOverride"];
    if (override.is_string())
        keepFirst(result, registry_.setString(kInternetSettingsKey, "ProxyOverride", override.get<std::string>()));
    registry_.notifySettingsChanged();
    return result;
}

Status RegistryLoginItem::set(const std::filesystem::path& program) {
    // The quotes keep a path with spaces together as one program name.
    return registry_.setString(kRunKey, kRunValueName, "\"" + pathToUtf8(program) + "\"");
}

Status RegistryLoginItem::remove() { return registry_.deleteValue(kRunKey, kRunValueName); }

Result<std::optional<std::string>> RegistryLoginItem::read() { return registry_.readString(kRunKey, kRunValueName); }

}  // namespace velmo
