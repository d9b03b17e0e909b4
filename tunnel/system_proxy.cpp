#include "tunnel/system_proxy.h"

namespace velmo::tunnel {

void SystemProxy::setProxy(const std::string& address) {
    (void)platform_.setRegistryDword(kInternetSettingsKey, "ProxyEnable", 1);
    (void)platform_.setRegistryString(kInternetSettingsKey, "ProxyServer", "socks=" + address + ";http=" + address);
    (void)platform_.setRegistryString(kInternetSettingsKey, "ProxyOverride", kProxyOverride);
    refreshProxy();
}

void SystemProxy::clearProxy() {
    (void)platform_.setRegistryDword(kInternetSettingsKey, "ProxyEnable", 0);
    (void)platform_.deleteRegistryValue(kInternetSettingsKey, "ProxyServer");
    refreshProxy();
}

void SystemProxy::clearStaleProxy() {
    auto enable = platform_.readRegistryDword(kInternetSettingsKey, "ProxyEnable");
    auto server = platform_.readRegistryString(kInternetSettingsKey, "ProxyServer");
    const std::uint32_t enabled = enable && *enable ? **enable : 0;
    const std::string named = server && *server ? **server : std::string();
    if (enabled != 1 || named.find(kEngineAddress) == std::string::npos) return;
    (void)platform_.setRegistryDword(kInternetSettingsKey, "ProxyEnable", 0);
    (void)platform_.deleteRegistryValue(kInternetSettingsKey, "ProxyServer");
    refreshProxy();
}

void SystemProxy::refreshProxy() { platform_.notifyProxyChanged(); }

}  // namespace velmo::tunnel
