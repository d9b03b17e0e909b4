#include "platform/linux/sni_session.h"

#include <unistd.h>

namespace velmo {

SniSession::SniSession(GDBusConnection* connection, SniState& state)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
      item_(connection, state),
      menu_(connection, state),
      serviceName_("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1") {
    // The objects are exported before the name is taken, so a watcher that reacts to the
    // registration finds them.
    ownId_ = g_bus_own_name_on_connection(connection_, serviceName_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                          &SniSession::onNameAcquired, &SniSession::onNameLost, this, nullptr);
    watchId_ =
        g_bus_watch_name_on_connection(connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &SniSession::onWatcherAppeared, &SniSession::onWatcherVanished, this, nullptr);
}

SniSession::~SniSession() {
    // After these no callback of ours runs any more.
    g_bus_unwatch_name(watchId_);
    g_bus_unown_name(ownId_);
    g_object_unref(connection_);
}

void SniSession::onNameAcquired(GDBusConnection*, const gchar*, gpointer self) {
    auto* session = static_cast<SniSession*>(self);
    session->nameOwned_ = true;
    session->registerWhenReady();
}

void SniSession::onNameLost(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<SniSession*>(self)->nameOwned_ = false;
}

void SniSession::onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto* session = static_cast<SniSession*>(self);
    session->watcherPresent_ = true;
    session->registerWhenReady();
}

void SniSession::onWatcherVanished(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<SniSession*>(self)->watcherPresent_ = false;
}

void SniSession::registerWhenReady() {
    if (!nameOwned_ || !watcherPresent_) return;
    // Nothing waits for the answer: a watcher that refuses the item leaves the tray as it is
    // without a watcher, and the next watcher to appear is asked again.
    g_dbus_connection_call(connection_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", serviceName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           nullptr, nullptr);
}

}  // namespace velmo
