#include "platform/linux/desktop_proxy.h"

#include <algorithm>
#include <cctype>

#include "platform/linux/gnome_proxy.h"
#include "platform/linux/kde_proxy.h"
#include "common/trim.h"

namespace velmo {
namespace {

// A desktop whose proxy settings the client does not know: the proxy is left alone.
class UnknownDesktopProxy final : public SystemProxySettings {
public:
    // Success here only means that nothing failed; reachesTheDesktop() tells a caller that no
    // proxy was set. The inherited restore() ends in clear(), so it changes nothing either.
    Status set(const std::string&, const std::vector<std::string>&) override { return {}; }
    Status clear() override { return {}; }
    Result<bool> pointsAt(const std::string&) override { return false; }
    bool reachesTheDesktop() const override { return false; }
};

struct KnownDesktop {
    const char* name;
    DesktopProxyKind kind;
};

// The settings panels of all but KDE store the proxy in org.gnome.system.proxy, and GLib's proxy
// resolver, Chromium and Firefox read it from there.
constexpr KnownDesktop kKnownDesktops[] = {
    {"GNOME", DesktopProxyKind::gnome},
    {"GNOME-Classic", DesktopProxyKind::gnome},
    {"GNOME-Flashback", DesktopProxyKind::gnome},
    {"Unity", DesktopProxyKind::gnome},
    {"Budgie", DesktopProxyKind::gnome},
    {"Pantheon", DesktopProxyKind::gnome},
    {"X-Cinnamon", DesktopProxyKind::gnome},
    {"Cinnamon", DesktopProxyKind::gnome},
    {"MATE", DesktopProxyKind::gnome},
    {"KDE", DesktopProxyKind::kde},
};

// The size test comes first because std::equal would otherwise read past a shorter b. The casts
// keep bytes above 127 from reaching tolower as negative values, which is undefined.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

DesktopProxyKind desktopProxyKind(std::string_view currentDesktop) {
    // For "ubuntu:GNOME" the first pass matches nothing and drops seven characters, and the second
    // finds GNOME. An empty list skips the loop and gives none.
    while (!currentDesktop.empty()) {
        const size_t colon = currentDesktop.find(':');
        const std::string_view name = trimmed(currentDesktop.substr(0, colon));
        for (const auto& known : kKnownDesktops)
            if (sameName(name, known.name)) return known.kind;
        if (colon == std::string_view::npos) break;
        currentDesktop.remove_prefix(colon + 1);
    }
    return DesktopProxyKind::none;
}

DesktopProxyChoice chooseDesktopProxy(std::string_view currentDesktop) {
    const std::string shown = currentDesktop.empty() ? std::string("unset") : std::string(currentDesktop);
    switch (desktopProxyKind(currentDesktop)) {
        case DesktopProxyKind::gnome:
            // A known desktop may still lack the schema or one of its keys; it then gets the
            // do-nothing settings, and the note carries the reason.
            if (std::string why = gnomeProxySchemaProblem(); !why.empty())
                return {
                    std::make_unique<UnknownDesktopProxy>(),
                    "system proxy: desktop \"" + shown + "\" keeps it in GSettings, but " + why + ", proxy left alone"};
            return {std::make_unique<GnomeProxySettings>(),
                    "system proxy: GSettings " + std::string(kGnomeProxySchema) + " (desktop \"" + shown + "\")"};
        case DesktopProxyKind::kde: {
            auto settings = std::make_unique<KdeProxySettings>(KdeProxySettings::defaultFile());
            // The note asks settings for its file, so it must be built before the pointer is moved
            // into the result.
            std::string note = "system proxy: KDE " + settings->file().string() + " (desktop \"" + shown + "\")";
            return {std::move(settings), std::move(note)};
        }
        case DesktopProxyKind::none: break;
    }
    return {std::make_unique<UnknownDesktopProxy>(),
            "system proxy: desktop \"" + shown + "\" not supported (GNOME or KDE), proxy left alone"};
}

}  // namespace velmo
