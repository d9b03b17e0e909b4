#pragma once
// The two per-user desktop settings the client changes, by purpose: the system proxy that sends
// the user's traffic into the engine, and the login item that starts the client when the user
// logs in. Each platform says them in its own terms: Windows in the per-user registry, Linux
// desktops in GSettings or KDE's kioslaverc and an XDG autostart entry, the tests in a JSON file
// that stands in for the registry.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace velmo {

class SystemProxySettings {
public:
    virtual ~SystemProxySettings() = default;

    // Sends the user's socks and http traffic to `address` ("host:port"), except for the hosts
    // and patterns in `bypass` ("localhost", "127.0.0.1", "*.local", "<local>" for plain host
    // names), then tells running programs.
    virtual Status set(const std::string& address, const std::vector<std::string>& bypass) = 0;
    // Switches the proxy off (the bypass list stays), then tells running programs.
    virtual Status clear() = 0;
    // True when the proxy is switched on and names `address`; an error when the settings cannot
    // be read.
    virtual Result<bool> pointsAt(const std::string& address) = 0;
    // Everything set() changes, as it stands now, in a text that restore() takes: the user's own
    // proxy (on or off, its hosts, ports and exceptions) is kept this way across a connection.
    // An error when the settings cannot be read. A proxy address that is switched off and names
    // `ownAddress` is a run's leftover, not the user's: where clear() removes the address (the
    // Windows registry) it is captured as missing, so that putting it back leaves what clear()
    // leaves; where clear() keeps it (GNOME, KDE) it is captured as it is, for the same reason.
    virtual Result<std::string> capture(const std::string& ownAddress) {
        (void)ownAddress;
        return std::string();
    }
    // Puts back what capture() gave, then tells running programs.
    virtual Status restore(const std::string& captured) {
        (void)captured;
        return clear();
    }
    // False on a desktop whose proxy the client does not know how to set (set() then changes
    // nothing, and the user has to point the proxy at the engine by hand).
    virtual bool reachesTheDesktop() const { return true; }
};

class LoginItem {
public:
    virtual ~LoginItem() = default;

    // Starts `program` when the user logs in.
    virtual Status set(const std::filesystem::path& program) = 0;
    // Stops starting the client at log-in; a missing item is not an error.
    virtual Status remove() = 0;
    // The command line the login item runs; nullopt when there is none.
    virtual Result<std::optional<std::string>> read() = 0;
};

}  // namespace velmo
