#pragma once
// A D-Bus session bus of the test's own, a StatusNotifierWatcher on it that records which items
// register, and a plain GDBus client to talk to objects on it.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/doubles/temp_dir.h"

namespace velmo::testing {

// dbus-daemon listening on a socket in a temporary directory; the same address serves again
// after stop() and start().
class PrivateSessionBus {
public:
    PrivateSessionBus();  // started
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    const std::string& address() const { return address_; }
    // True once the daemon accepts connections.
    bool start();
    void stop();

private:
    TempDir dir_;
    std::string address_;
    int pid_ = -1;
};

// org.kde.StatusNotifierWatcher on its own connection and thread, from construction (the name
// owned when the constructor returns) until destruction (the connection closed: the name goes).
class TestWatcher {
public:
    struct Registration {
        std::string service;  // as the item gave it
        std::string sender;   // the unique name it called from
    };

    explicit TestWatcher(const std::string& busAddress);
    ~TestWatcher();
    TestWatcher(const TestWatcher&) = delete;
    TestWatcher& operator=(const TestWatcher&) = delete;

    bool owned() const { return owned_; }
    std::vector<Registration> registrations() const;
    // Waits until `count` registrations have come; false on time-out.
    bool waitRegistrations(size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) const;

private:
    void serve(const std::string& busAddress);
    static void onMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                   GError**, gpointer self);

    mutable std::mutex mutex_;  // guards the fields below
    mutable std::condition_variable changed_;
    std::vector<Registration> registrations_;
    bool settled_ = false;  // the name is owned, or owning it failed
    bool owned_ = false;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;

    std::thread thread_;
};

// A connection of its own to the bus, for blocking calls from the test's thread.
class BusClient {
public:
    explicit BusClient(const std::string& busAddress);
    ~BusClient();
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    GDBusConnection* connection() const { return connection_; }

    // The reply (a reference the caller owns), or null with the error's message in `error`.
    GVariant* call(const std::string& service, const std::string& path, const std::string& interface,
                   const std::string& method, GVariant* parameters, std::string* error = nullptr) const;
    // A property's value (owned by the caller), or null.
    GVariant* property(const std::string& service, const std::string& path, const std::string& interface,
                       const std::string& name) const;

private:
    GDBusConnection* connection_ = nullptr;
};

}  // namespace velmo::testing
