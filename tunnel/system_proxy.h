#pragma once
// The user's system proxy, which sends their traffic into the engine. Set when a connection
// becomes ready, cleared whenever one begins, ends or fails, and cleared at start-up when an
// earlier run left it pointing at the engine. How the settings are kept is the platform's
// (SystemProxySettings); this says when they change.
//
// The user's own proxy is not lost: before the first set, what the settings held is kept in a
// file of the app data directory ("proxy-before.json"), and every clear (a disconnect, the quit,
// the next start after a crash) puts it back, unless the user changed the proxy meanwhile: then
// their new value stays.
//
// One lock serialises the changes, which come from the connect, disconnect and waiter tasks.
// A set that fails is reported (the connect ends in an error that names the cause: traffic
// would go around the tunnel); a failed clear is silent.

#include <filesystem>
#include <mutex>
#include <optional>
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
// Where the user's own proxy is kept while the client's is set.
inline constexpr const char* kProxyBeforeFile = "proxy-before.json";

class SystemProxy {
public:
    // `remembered`: the file that keeps the user's own proxy; empty: nothing is kept and a
    // clear only switches the proxy off.
    explicit SystemProxy(Platform& platform, std::filesystem::path remembered = {})
        : settings_(platform.systemProxy()), remembered_(std::move(remembered)) {}
    explicit SystemProxy(SystemProxySettings& settings, std::filesystem::path remembered = {})
        : settings_(settings), remembered_(std::move(remembered)) {}

    // Sends socks and http traffic to `address`, except the local hosts; then tells running
    // programs. An error, naming the cause, when the settings did not take it.
    Status setProxy(const std::string& address);
    // Puts the user's own proxy back (or switches the proxy off when there is none to put back).
    void clearProxy();
    // The same, only when the settings are switched on and name the engine's address.
    void clearStaleProxy();

private:
    void putBackLocked();

    SystemProxySettings& settings_;
    const std::filesystem::path remembered_;
    std::mutex mutex_;  // guards the calls into settings_, the file at remembered_ and unsaved_
    // The user's own proxy when the file at remembered_ could not be written.
    std::optional<std::string> unsaved_;
};

}  // namespace velmo::tunnel
