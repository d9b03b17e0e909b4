#pragma once
// The system proxy of GNOME and of the desktops whose settings panels share its keys (Unity,
// Budgie, Pantheon, Cinnamon, MATE): the GSettings schema org.gnome.system.proxy, through
// GIO's default settings backend (dconf in a desktop session).

#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop_settings.h"

namespace velmo {

inline constexpr const char* kGnomeProxySchema = "org.gnome.system.proxy";

// Empty when the schema and the keys the client uses are installed, else why not.
std::string gnomeProxySchemaProblem();

class GnomeProxySettings final : public SystemProxySettings {
public:
    // Mode "manual" with the socks, http and https proxies all at `address` and "ignore-hosts"
    // from `bypass`. The ftp proxy is left as it is: no program the client serves still speaks
    // ftp, and the engine has no ftp proxy to offer.
    Status set(const std::string& address, const std::vector<std::string>& bypass) override;
    // Mode "none"; the hosts and the exception list stay.
    Status clear() override;
    // Mode "manual" with the socks or the http proxy at `address`.
    Result<bool> pointsAt(const std::string& address) override;
    // The mode, "ignore-hosts" and the host and port of each proxy set() changes.
    Result<std::string> capture(const std::string& ownAddress) override;
    Status restore(const std::string& captured) override;

private:
    // GSettings objects are made, used and dropped within one call, one call at a time.
    std::mutex mutex_;
};

// GNOME's "ignore-hosts" for the client's bypass list: "<local>" (host names without a dot) has
// no GNOME form and is left out; the rest is kept in order, without repeats.
std::vector<std::string> gnomeIgnoreHosts(const std::vector<std::string>& bypass);

}  // namespace velmo
