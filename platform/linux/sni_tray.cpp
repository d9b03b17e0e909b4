#include "platform/linux/sni_tray.h"

#include <gio/gio.h>

#include <mutex>
#include <utility>

#include "platform/linux/ico_pixmaps.h"
#include "platform/linux/session_bus.h"
#include "platform/linux/sni_session.h"
#include "platform/linux/sni_state.h"

namespace velmo {
namespace {

// What the loop has to do when it wakes.
enum Pending : unsigned {
    kIconChanged = 1,
    kTooltipChanged = 2,
    kMenuChanged = 4,
};

class SniTray final : public Tray {
public:
    explicit SniTray(SniTrayOptions options) : options_(std::move(options)) {}

    void run(const std::function<void()>& onReady, const std::function<void()>& onExit) override {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        {
            std::lock_guard lock(mutex_);
            context_ = context;
            if (quitAsked_ || pending_) queueWakeLocked();
        }
        if (onReady) onReady();
        // After onReady the item shows what the client set there from its first registration.
        bool quitting = false;
        {
            std::lock_guard lock(mutex_);
            quitting = quitAsked_;
        }
        if (!quitting && !connect()) retryLater();
        g_main_loop_run(loop_);

        disconnect();
        if (retry_) {
            g_source_destroy(retry_);
            g_source_unref(retry_);
            retry_ = nullptr;
        }
        {
            std::lock_guard lock(mutex_);
            context_ = nullptr;  // wakes from now on only record what changed
            wakeQueued_ = false;
        }
        g_main_loop_unref(loop_);
        loop_ = nullptr;
        g_main_context_pop_thread_default(context);
        // Sources still attached (a wake queued meanwhile) go with the context, never run.
        g_main_context_unref(context);
        if (onExit) onExit();
    }

    void quit() override {
        std::lock_guard lock(mutex_);
        quitAsked_ = true;
        queueWakeLocked();
    }

    void setIcon(std::string_view icoBytes) override {
        state_.setIcon(iconPixmaps(icoBytes));
        wake(kIconChanged);
    }

    void setTooltip(const std::string& text) override {
        state_.setTooltip(text);
        wake(kTooltipChanged);
    }

    int addMenuItem(const std::string& title, const std::string& tooltip) override {
        const int id = state_.addItem({title, tooltip});
        wake(kMenuChanged);
        return id;
    }

    std::optional<int> waitClick(std::stop_token stop) override { return state_.waitClick(std::move(stop)); }

private:
    void wake(unsigned what) {
        std::lock_guard lock(mutex_);
        pending_ |= what;
        queueWakeLocked();
    }

    // One idle source on the loop's context at a time carries every change made meanwhile.
    void queueWakeLocked() {
        if (!context_ || wakeQueued_) return;
        wakeQueued_ = true;
        GSource* source = g_idle_source_new();
        g_source_set_callback(source, &SniTray::onWake, this, nullptr);
        g_source_attach(source, context_);
        g_source_unref(source);
    }

    static gboolean onWake(gpointer self) {
        auto* tray = static_cast<SniTray*>(self);
        unsigned pending = 0;
        bool quit = false;
        {
            std::lock_guard lock(tray->mutex_);
            pending = std::exchange(tray->pending_, 0u);
            quit = tray->quitAsked_;
            tray->wakeQueued_ = false;
        }
        if (quit) {
            g_main_loop_quit(tray->loop_);
            return G_SOURCE_REMOVE;
        }
        if (SniSession* session = tray->session_.get()) {
            if (pending & kIconChanged) session->item().emitNewIcon();
            if (pending & kTooltipChanged) session->item().emitNewToolTip();
            if (pending & kMenuChanged) session->menu().emitLayoutUpdated();
        }
        return G_SOURCE_REMOVE;
    }

    // The bus address to use; empty when there is none. GIO's own lookup is not used: with no
    // bus it runs dbus-launch at every look, and its child watch starts GLib's worker thread,
    // which then stays for the life of the client.
    std::string busAddress() const {
        if (!options_.busAddress.empty()) return options_.busAddress;
        return sessionBusAddress().value_or("");
    }

    // On the loop's thread: a connection of our own (never the process's shared one, which
    // would end the process when the bus goes away) with the item on it. False when there is
    // no bus to reach.
    bool connect() {
        const std::string address = busAddress();
        if (address.empty()) return false;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!connection) return false;
        connection_ = connection;
        closedHandler_ = g_signal_connect(connection_, "closed", G_CALLBACK(&SniTray::onClosed), this);
        session_ = std::make_unique<SniSession>(connection_, state_);
        return true;
    }

    void disconnect() {
        session_.reset();
        if (!connection_) return;
        g_signal_handler_disconnect(connection_, closedHandler_);
        // Closing drops the item's name at once, so hosts take the icon away now.
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        connection_ = nullptr;
    }

    // The bus went away (its "closed" comes on the loop's context): the loop goes on without
    // an icon and looks for a bus again later.
    static void onClosed(GDBusConnection*, gboolean, GError*, gpointer self) {
        auto* tray = static_cast<SniTray*>(self);
        // Not torn down inside the connection's own signal: on the next turn of the loop.
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer self) -> gboolean {
                auto* tray = static_cast<SniTray*>(self);
                tray->disconnect();
                tray->retryLater();
                return G_SOURCE_REMOVE;
            },
            tray, nullptr);
        g_source_attach(source, g_main_context_get_thread_default());
        g_source_unref(source);
    }

    void retryLater() {
        if (retry_) return;
        retry_ = g_timeout_source_new_seconds(static_cast<guint>(options_.retryEvery.count()));
        g_source_set_callback(
            retry_,
            [](gpointer self) -> gboolean {
                auto* tray = static_cast<SniTray*>(self);
                if (!tray->connect()) return G_SOURCE_CONTINUE;
                g_source_unref(tray->retry_);
                tray->retry_ = nullptr;
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(retry_, g_main_context_get_thread_default());
    }

    const SniTrayOptions options_;
    SniState state_;

    // Only on the loop's thread.
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    gulong closedHandler_ = 0;
    std::unique_ptr<SniSession> session_;
    GSource* retry_ = nullptr;

    std::mutex mutex_;                 // guards the fields below
    GMainContext* context_ = nullptr;  // while run() runs
    bool quitAsked_ = false;
    bool wakeQueued_ = false;
    unsigned pending_ = 0;
};

}  // namespace

std::unique_ptr<Tray> makeSniTray(SniTrayOptions options) { return std::make_unique<SniTray>(std::move(options)); }

}  // namespace velmo
