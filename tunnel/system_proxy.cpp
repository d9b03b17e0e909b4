#include "tunnel/system_proxy.h"

namespace velmo::tunnel {

Status SystemProxy::setProxy(const std::string& address) { return settings_.set(address, kProxyBypass); }

void SystemProxy::clearProxy() { (void)settings_.clear(); }

void SystemProxy::clearStaleProxy() {
    // Settings that cannot be read are left as they are.
    auto ours = settings_.pointsAt(kEngineAddress);
    if (ours && *ours) (void)settings_.clear();
}

}  // namespace velmo::tunnel
