#pragma once
// One signal on the user's D-Bus session bus, for telling running programs that a setting
// changed.

#include <optional>
#include <string>

#include "common/result.h"

namespace velmo {

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when that
// socket exists; nullopt when there is none (GIO's own last resort, starting dbus-launch, is
// never taken).
std::optional<std::string> sessionBusAddress();

// Emits the signal `interface`.`member` from object `path` with one string argument, on a
// connection of its own that ends with the call (a closing bus never ends the client). The bus
// is DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus; an error when there is none or it does
// not answer within a few seconds.
Status emitSessionSignal(const std::string& path, const std::string& interface, const std::string& member,
                         const std::string& argument);

}  // namespace velmo
