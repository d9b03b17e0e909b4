#pragma once
// The tray on one bus connection: the item and its menu exported, the item's well-known name
// "org.kde.StatusNotifierItem-<pid>-1" owned, and the item registered with the
// StatusNotifierWatcher each time one appears on the bus (at once when it is there already).
// Made, used and destroyed on the tray's thread, with its main context the thread default.

#include <gio/gio.h>

#include <string>

#include "platform/linux/sni_item.h"
#include "platform/linux/sni_menu.h"
#include "platform/linux/sni_state.h"

namespace velmo {

class SniSession {
public:
    static constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
    static constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

    SniSession(GDBusConnection* connection, SniState& state);
    ~SniSession();
    SniSession(const SniSession&) = delete;
    SniSession& operator=(const SniSession&) = delete;

    SniItem& item() { return item_; }
    SniMenu& menu() { return menu_; }
    const std::string& serviceName() const { return serviceName_; }

private:
    static void onNameAcquired(GDBusConnection*, const gchar* name, gpointer self);
    static void onNameLost(GDBusConnection*, const gchar* name, gpointer self);
    static void onWatcherAppeared(GDBusConnection*, const gchar* name, const gchar* owner, gpointer self);
    static void onWatcherVanished(GDBusConnection*, const gchar* name, gpointer self);
    void registerWhenReady();

    GDBusConnection* connection_;  // a reference of our own
    SniItem item_;
    SniMenu menu_;
    std::string serviceName_;
    guint ownId_ = 0;
    guint watchId_ = 0;
    bool nameOwned_ = false;
    bool watcherPresent_ = false;
};

}  // namespace velmo
