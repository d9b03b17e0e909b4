#pragma once
// The user's system proxy, which sends their traffic into the engine. Set when a connection
// becomes ready, cleared whenever one begins, ends or fails, and cleared at start-up when an
// earlier run left it pointing at the engine. How the settings are kept is the platform's
// (SystemProxySettings); this says when they change.
//
// No lock: each change is one call into the platform's settings, and calls come from the
// connect, disconnect and waiter tasks. A set that fails is reported (the connect ends in an
// error that names the cause: traffic would go around the tunnel); a failed clear is silent.

#include <string>
#include <vector>

#include "platform/platform.h"

namespace velmo::tunnel {

// The engine's mixed inbound.
inline constexpr const char* kEngineAddress = "127.0.0.1:2080";
// The start of the connection's error text when the proxy could not be set; the cause follows.
inline constexpr const char* kProxyNotSet = "system proxy not set: ";
// Hosts that never go through the proxy: local names and the machine itself.
inline const std::vector<std::string> kProxyBypass = {"localhost", "127.0.0.1", "*.local", "<local>"};

class SystemProxy {
public:
    explicit SystemProxy(Platform& platform) : settings_(platform.systemProxy()) {}
    explicit SystemProxy(SystemProxySettings& settings) : settings_(settings) {}

    // Sends socks and http traffic to `address`, except the local hosts; then tells running
    // programs. An error, naming the cause, when the settings did not take it.
    Status setProxy(const std::string& address);
    // Switches the proxy off; the bypass list stays.
    void clearProxy();
    // Clears only settings that are switched on and name the engine's address.
    void clearStaleProxy();

private:
    SystemProxySettings& settings_;
};

}  // namespace velmo::tunnel
