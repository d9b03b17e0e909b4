#pragma once
// The Windows platform: the per-user registry, kernel32's processes, the shell and the user's
// folders behind the Platform interface.

#include <memory>

#include "platform/platform.h"
#include "platform/tray.h"

namespace velmo {

std::unique_ptr<Platform> makeWin32Platform();

// The notification-area icon, its menu and the message loop of the thread that runs it.
std::unique_ptr<Tray> makeWin32Tray();

}  // namespace velmo
