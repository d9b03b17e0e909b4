#pragma once
// The tray's menu as com.canonical.dbusmenu at /MenuBar, the object a StatusNotifierItem host
// reads the menu from. The root has id 0; the item with tray id n has menu id n + 1. A
// "clicked" event on an item queues its click in the tray's state. Lives on the thread whose
// thread-default main context was current when it was made.

#include <gio/gio.h>

#include <string>

#include "platform/linux/dbus_object.h"
#include "platform/linux/sni_state.h"

namespace velmo {

class SniMenu {
public:
    SniMenu(GDBusConnection* connection, SniState& state);

    bool exported() const { return object_.exported(); }

    // Tells the host to read the layout again (items were added).
    void emitLayoutUpdated();

private:
    static const GDBusInterfaceVTable kCalls;
    static void onMethodCall(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                             const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                             gpointer self);
    static GVariant* onGetProperty(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                                   const gchar* property, GError** error, gpointer self);
    void handle(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);
    // Queues the click when `id` names an item and `event` is "clicked"; false when `id` names
    // nothing (the root included).
    bool event(int id, const char* event);

    SniState& state_;
    DBusObject object_;
};

// An item title as a dbusmenu label: '_' marks a mnemonic there, so a plain one is doubled.
std::string menuLabel(const std::string& title);

}  // namespace velmo
