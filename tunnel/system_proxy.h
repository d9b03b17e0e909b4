#pragma once
// The per-user system proxy settings that send the user's traffic into the engine. Set when a
// connection becomes ready, cleared whenever one begins, ends or fails, and cleared at start-up
// when an earlier run left them pointing at the engine.
//
// No lock: every call writes each registry value in one step, and calls come from the connect,
// disconnect and waiter tasks. Every failure is silent.

#include <string>

#include "platform/platform.h"

namespace velmo::tunnel {

// The engine's mixed inbound.
inline constexpr const char* kEngineAddress = "127.0.0.1:2080";
inline constexpr const char* kProxyOverride = "localhost;127.0.0.1;*.local;<local>";

class SystemProxy {
public:
    explicit SystemProxy(Platform& platform) : platform_(platform) {}

    // "ProxyEnable" 1, "ProxyServer" "socks=<address>;http=<address>", "ProxyOverride" the
    // local exceptions; then tells running programs.
    void setProxy(const std::string& address);
    // "ProxyEnable" 0 and no "ProxyServer"; "ProxyOverride" stays.
    void clearProxy();
    // Clears only settings that are switched on and name the engine's address.
    void clearStaleProxy();
    // Tells running programs that the proxy settings changed.
    void refreshProxy();

private:
    Platform& platform_;
};

}  // namespace velmo::tunnel
