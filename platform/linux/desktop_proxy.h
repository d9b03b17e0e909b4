#pragma once
// The system proxy of a Linux desktop session, chosen once at start from XDG_CURRENT_DESKTOP.

#include <memory>
#include <string>
#include <string_view>

#include "platform/desktop_settings.h"

namespace velmo {

struct DesktopProxyChoice {
    std::unique_ptr<SystemProxySettings> settings;
    // One line for the start-up log saying which settings the client changes, or that it
    // leaves the proxy alone.
    std::string note;
};

enum class DesktopProxyKind { gnome, kde, none };

// Which proxy settings the desktops of `currentDesktop` read: GSettings org.gnome.system.proxy
// for GNOME and the desktops whose settings panels write it (Unity, Budgie, Pantheon, Cinnamon,
// MATE), kioslaverc for KDE, none for the rest. The first name of the list that is known
// decides; names are compared without regard to case.
DesktopProxyKind desktopProxyKind(std::string_view currentDesktop);

// `currentDesktop` is XDG_CURRENT_DESKTOP: a colon-separated list of desktop names.
DesktopProxyChoice chooseDesktopProxy(std::string_view currentDesktop);

}  // namespace velmo
