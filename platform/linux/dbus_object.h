#pragma once
// One object exported on a D-Bus connection for as long as this lives: the interface described
// by an introspection text, answered through a GDBus vtable. Made, used and destroyed on the
// thread whose thread-default main context was current when it was made.

#include <gio/gio.h>

namespace velmo {

class DBusObject {
public:
    // Exports the first interface of `introspection` at `path`; the vtable's calls get `self`.
    // exported() tells whether that worked.
    DBusObject(GDBusConnection* connection, const char* path, const char* introspection,
               const GDBusInterfaceVTable& vtable, gpointer self);
    ~DBusObject();
    DBusObject(const DBusObject&) = delete;
    DBusObject& operator=(const DBusObject&) = delete;

    bool exported() const { return registration_ != 0; }
    // Emits `signal` of the interface from the object's path, when it is exported.
    void emit(const char* signal, GVariant* parameters = nullptr) const;

private:
    GDBusConnection* connection_;
    const char* path_;
    const char* interface_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint registration_ = 0;
};

}  // namespace velmo
