#pragma once
// The Windows platform: the per-user registry, kernel32's processes, the shell and the user's
// folders behind the Platform interface.

#include <memory>

#include "platform/platform.h"
#include "platform/registry_settings.h"
#include "platform/tray.h"

namespace velmo {

std::unique_ptr<Platform> makeWin32Platform();

// The current user's registry hive. A refused reload of the internet settings is written once
// per run to the start-up log `startupLog`.
std::unique_ptr<UserRegistry> makeWin32Registry(std::filesystem::path startupLog);

// The notification-area icon, its menu and the message loop of the thread that runs it.
std::unique_ptr<Tray> makeWin32Tray();

}  // namespace velmo
