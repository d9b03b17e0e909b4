/*
 * Ties a D-Bus registration to an object's lifetime. When the parse or the registration fails,
 * registration_ stays 0 and emit() sends nothing.
 */
#include "platform/linux/dbus_object.h"

namespace velmo {

DBusObject::DBusObject(GDBusConnection* connection, const char* path, const char* introspection,
                       const GDBusInterfaceVTable& vtable, gpointer self)
    : connection_(connection), path_(path), node_(g_dbus_node_info_new_for_xml(introspection, nullptr)) {
    if (!node_ || !node_->interfaces[0]) return;
    GDBusInterfaceInfo* info = node_->interfaces[0];
    // This name points into node_, which is therefore kept until the destructor. path_ is likewise
    // only a pointer, so the caller's string must outlive the object.
    interface_ = info->name;
    registration_ = g_dbus_connection_register_object(connection_, path_, info, &vtable, self, nullptr, nullptr);
}

DBusObject::~DBusObject() {
    if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
    if (node_) g_dbus_node_info_unref(node_);
}

void DBusObject::emit(const char* signal, GVariant* parameters) const {
    if (!registration_) {
        // Sinking and then unreferencing frees a floating value, which the emit call below would
        // otherwise have consumed.
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));  // a floating value we own
        return;
    }
    g_dbus_connection_emit_signal(connection_, nullptr, path_, interface_, signal, parameters, nullptr);
}

}  // namespace velmo
