#pragma once
// The tray icon as a StatusNotifierItem: org.kde.StatusNotifierItem exported at
// /StatusNotifierItem on a bus connection, its properties read from the tray's state. Lives on
// the thread whose thread-default main context was current when it was made, and is used and
// destroyed there.

#include <gio/gio.h>

#include "platform/linux/dbus_object.h"
#include "platform/linux/sni_state.h"

namespace velmo {

class SniItem {
public:
    static constexpr const char* kPath = "/StatusNotifierItem";
    static constexpr const char* kMenuPath = "/MenuBar";
    static constexpr int kDefaultItem = 0;  // the item a click on the icon runs

    // Exports the object; exported() tells whether that worked.
    SniItem(GDBusConnection* connection, SniState& state);

    bool exported() const { return object_.exported(); }

    void emitNewIcon();
    void emitNewToolTip();

private:
    static const GDBusInterfaceVTable kCalls;
    static void onMethodCall(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                             const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                             gpointer self);
    static GVariant* onGetProperty(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                                   const gchar* property, GError** error, gpointer self);
    void emit(const char* signal);

    SniState& state_;
    DBusObject object_;
};

// The icon's images as D-Bus sends them: a(iiay).
GVariant* pixmapsVariant(const std::vector<IconPixmap>& pixmaps);

}  // namespace velmo
