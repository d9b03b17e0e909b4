#pragma once
// The Linux tray: a StatusNotifierItem with a dbusmenu menu on the session bus.
//
// run() gives the calling thread a GLib main context and loop of its own, and all the D-Bus
// work happens there. The item registers with the StatusNotifierWatcher whenever one is on the
// bus; with no watcher, or no session bus at all, the loop runs on without an icon until
// quit(), and a bus that goes away is looked for again every `retryEvery`.

#include <chrono>
#include <memory>
#include <string>

#include "platform/tray.h"

namespace velmo {

struct SniTrayOptions {
    // The bus to use, as a D-Bus address; empty: the session bus the environment names (an
    // "autolaunch:" address counts as none: the tray never starts a bus).
    std::string busAddress;
    std::chrono::seconds retryEvery{5};
};

std::unique_ptr<Tray> makeSniTray(SniTrayOptions options = {});

}  // namespace velmo
