#pragma once
// The system proxy of KDE Plasma: group [Proxy Settings] of kioslaverc in the XDG config home,
// written as Plasma's own proxy settings page writes it, then announced to running KDE programs
// with the KIO scheduler's reparseSlaveConfiguration signal on the session bus.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop_settings.h"

namespace velmo {

class KdeProxySettings final : public SystemProxySettings {
public:
    // `file` is the kioslaverc to change.
    explicit KdeProxySettings(std::filesystem::path file);
    // $XDG_CONFIG_HOME/kioslaverc, with ~/.config when XDG_CONFIG_HOME is unset or not absolute.
    static std::filesystem::path defaultFile();

    // ProxyType=1 with httpProxy, httpsProxy and socksProxy at `address` ("http://host port",
    // "socks://host port"), NoProxyFor from `bypass` and ReversedException=false. ftpProxy is
    // left as it is.
    Status set(const std::string& address, const std::vector<std::string>& bypass) override;
    // ProxyType=0; the rest stays. A missing file or entry already means no proxy.
    Status clear() override;
    // ProxyType=1 with the socks or the http proxy at `address`.
    Result<bool> pointsAt(const std::string& address) override;
    // The entries set() writes, each with its value (a missing one as empty, which KDE reads
    // alike).
    Result<std::string> capture(const std::string& ownAddress) override;
    Status restore(const std::string& captured) override;

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    std::mutex mutex_;  // one change of the file at a time
};

// KDE's NoProxyFor for the client's bypass list, comma separated: "*.local" becomes ".local"
// (KDE matches a leading dot against the whole domain and takes no wildcards), "<local>" (host
// names without a dot) has no KDE form and is left out.
std::string kdeNoProxyFor(const std::vector<std::string>& bypass);

}  // namespace velmo
