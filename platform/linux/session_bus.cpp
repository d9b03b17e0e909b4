/*
 * Finds the user's session bus and sends one signal on it over a private connection.
 * emitSessionSignal gets the address from sessionBusAddress, then connects, emits, flushes and
 * closes while the thread of a Deadline waits to cancel the connect or the flush. The first step
 * to fail has its GError turned into the returned Status by failure.
 */
#include "platform/linux/session_bus.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <gio/gio.h>
#include <sys/stat.h>

namespace velmo {
namespace {

constexpr auto kBusLimit = std::chrono::seconds(5);

}  // namespace

std::optional<std::string> sessionBusAddress() {
    // An empty variable counts as unset and falls through to the socket below.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
        // "autolaunch:" would start a bus of our own through dbus-launch.
        if (std::string_view(address).starts_with("autolaunch:")) return std::nullopt;
        return address;
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::string socket = std::string(runtime) + "/bus";
        struct stat st {};
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            // Characters with a meaning of their own in a D-Bus address, such as ',' or ';', must
            // be escaped in the path.
            gchar* escaped = g_dbus_address_escape_value(socket.c_str());
            std::string address = std::string("unix:path=") + escaped;
            g_free(escaped);
            return address;
        }
    }
    return std::nullopt;
}

namespace {

// Cancels `cancellable` unless disarmed within the limit: a bus that accepts the connection and
// then never answers must not hold the caller.
class Deadline {
public:
    explicit Deadline(GCancellable* cancellable)
        : thread_([this, cancellable] {
              std::unique_lock lock(mutex_);
              // With the predicate, a wakeup without cause does not end the wait, and a disarm
              // that came before the wait began is still seen.
              if (!done_.wait_for(lock, kBusLimit, [this] { return disarmed_; })) g_cancellable_cancel(cancellable);
          }) {}
    // The join guarantees that the thread touches neither the members nor the cancellable once the
    // destructor is done.
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            disarmed_ = true;
        }
        done_.notify_all();
        thread_.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool disarmed_ = false;
    // Declared last because members are built in this order and the thread uses the other three as
    // soon as it starts.
    std::thread thread_;
};

// Takes over `error` and frees it once its message is copied.
Status failure(const char* what, GError* error) {
    std::string text = std::string(what) + ": " + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return Error{text};
}

}  // namespace

Status emitSessionSignal(const std::string& path, const std::string& interface, const std::string& member,
                         const std::string& argument) {
    auto address = sessionBusAddress();
    if (!address) return Error{"no D-Bus session bus"};
    GCancellable* cancellable = g_cancellable_new();
    Status result;
    {
        // This block ends the deadline, and with it the thread, before the cancellable is released
        // below.
        Deadline deadline(cancellable);
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable, &error);
        if (!connection) {
            result = failure("D-Bus session bus", error);
        } else {
            g_dbus_connection_set_exit_on_close(connection, FALSE);
            // A null destination makes this a broadcast. The call only queues the message; the
            // flush after it waits until the message is written.
            if (!g_dbus_connection_emit_signal(connection, nullptr, path.c_str(), interface.c_str(), member.c_str(),
                                               g_variant_new("(s)", argument.c_str()), &error))
                result = failure("D-Bus signal", error);
            else if (!g_dbus_connection_flush_sync(connection, cancellable, &error))
                result = failure("D-Bus flush", error);
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
    }
    g_object_unref(cancellable);
    return result;
}

}  // namespace velmo
