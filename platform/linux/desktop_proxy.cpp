#include "platform/linux/desktop_proxy.h"

namespace velmo {
namespace {

// A desktop whose proxy settings the client does not know: the proxy is left alone.
class UnknownDesktopProxy final : public SystemProxySettings {
public:
    Status set(const std::string&, const std::vector<std::string>&) override { return {}; }
    Status clear() override { return {}; }
    Result<bool> pointsAt(const std::string&) override { return false; }
};

}  // namespace

DesktopProxyChoice chooseDesktopProxy(std::string_view currentDesktop) {
    std::string shown = currentDesktop.empty() ? std::string("unset") : std::string(currentDesktop);
    return {std::make_unique<UnknownDesktopProxy>(),
            "system proxy: desktop \"" + shown + "\" not supported (GNOME or KDE), proxy left alone"};
}

}  // namespace velmo
