/*
 * Runs a private dbus-daemon as a child process, serves a StatusNotifierWatcher on it from a
 * separate thread, and makes blocking calls to it. The bus has to be up before a TestWatcher or
 * BusClient is built on its address. The watcher's thread owns its GLib context, loop and
 * connection; it shares the registrations and the start-up outcome with the test's thread under
 * mutex_, and changed_ wakes the waiting side. Shutdown goes the other way, as a quit request
 * posted into the watcher's context.
 */
#include "tests/doubles/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace velmo::testing {

using namespace std::chrono_literals;

PrivateSessionBus::PrivateSessionBus() : address_("unix:path=" + (dir_ / "bus").string()) {
    if (!start()) throw std::runtime_error("dbus-daemon did not start");
}

PrivateSessionBus::~PrivateSessionBus() { stop(); }

// Spawns the daemon and waits until it has printed a whole line on its standard output. Does
// nothing when one is already running; after a failure no child is left and start() may be called
// again.
bool PrivateSessionBus::start() {
    if (pid_ > 0) return true;
    std::error_code ec;
    // A socket file may remain from an earlier run on this path. The error code keeps a failed
    // removal from throwing.
    std::filesystem::remove(dir_ / "bus", ec);
    int out[2];
    // Close-on-exec keeps both pipe ends out of the daemon, apart from the copy that dup2 makes as
    // its descriptor 1. With the parent's write end closed after the spawn, the read below sees
    // end of file if the daemon exits early.
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Its complaints (it may not raise its file limit here) are no part of any test.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string addressArg = "--address=" + address_;
    std::vector<std::string> args{"dbus-daemon", "--session", "--nofork", "--print-address=1", addressArg};
    // argv points into the strings of args, so args must neither change nor go away before the
    // spawn call returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return false;
    }
    // Stored before the wait, so that stop() can end and reap the child if no address arrives.
    pid_ = pid;
    // The daemon prints its address once it listens.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The line may come in pieces, so they are gathered until a newline is seen. Polling in 100 ms
    // slices lets the loop check its 20 s deadline even when the daemon stays silent.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{out[0], POLLIN, 0};
        if (::poll(&fd, 1, 100) <= 0) continue;
        char buf[256];
        const ssize_t got = ::read(out[0], buf, sizeof buf);
        // Zero means the daemon closed its output, usually by exiting; waiting longer would bring
        // nothing.
        if (got <= 0) break;
        line.append(buf, static_cast<size_t>(got));
    }
    ::close(out[0]);
    if (line.find('\n') == std::string::npos) {
        stop();
        return false;
    }
    return true;
}

// Waits for the process to exit, so it leaves no zombie behind. Resetting pid_ makes a second call
// harmless, as when the destructor follows an explicit stop(), and lets start() spawn again.
void PrivateSessionBus::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

namespace {

// GDBus checks incoming calls against this description before it invokes the callbacks, so
// onMethodCall() can unpack a single string without checking the type.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

}  // namespace

TestWatcher::TestWatcher(const std::string& busAddress) {
    thread_ = std::thread([this, busAddress] { serve(busAddress); });
    std::unique_lock lock(mutex_);
    // Returns on failure too, so callers have to check owned(). Since owned_ is written once,
    // before settled_, it can be read without the lock from here on.
    changed_.wait(lock, [this] { return settled_; });
}

TestWatcher::~TestWatcher() {
    {
        // The lock keeps serve() from releasing the context while the source is attached. Posting
        // the quit as an idle source also covers a loop that has not started yet: the source waits
        // in the context and fires on the first iteration, where a direct quit would be lost.
        std::lock_guard lock(mutex_);
        if (context_) {
            GSource* source = g_idle_source_new();
            g_source_set_callback(
                source,
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_, nullptr);
            g_source_attach(source, context_);
            g_source_unref(source);
        }
    }
    thread_.join();
}

void TestWatcher::serve(const std::string& busAddress) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers an object's calls to the context that is the thread's default at
    // registration, so this must come before the object is registered.
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&TestWatcher::onMethodCall, &TestWatcher::onGetProperty, nullptr, {}};
    guint object = 0;
    bool owned = false;
    if (connection) {
        // The object is exported before the name is requested, so a client that sees the name
        // appear finds the object already there.
        object = g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                   this, nullptr, nullptr);
        // Taking the name the plain way: the constructor returns with it owned.
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply) {
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            owned = result == 1;  // PRIMARY_OWNER
            g_variant_unref(reply);
        }
    }
    {
        // Publishes the outcome even without a connection or the name; otherwise the constructor
        // would wait forever.
        std::lock_guard lock(mutex_);
        context_ = context;
        loop_ = loop;
        owned_ = owned;
        settled_ = true;
    }
    changed_.notify_all();
    g_main_loop_run(loop);
    {
        std::lock_guard lock(mutex_);
        // From here the destructor no longer touches the context, which is released below.
        context_ = nullptr;
    }
    if (connection) {
        g_dbus_connection_unregister_object(connection, object);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

void TestWatcher::onMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* watcher = static_cast<TestWatcher*>(self);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
        const gchar* service = nullptr;
        // "&s" borrows the string from parameters; storing it in the Registration makes the copy
        // that outlives the call.
        g_variant_get(parameters, "(&s)", &service);
        {
            std::lock_guard lock(watcher->mutex_);
            watcher->registrations_.push_back({service, sender ? sender : ""});
        }
        watcher->changed_.notify_all();
    }
    // Answers every method with an empty reply, so RegisterStatusNotifierHost succeeds without
    // being recorded.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* TestWatcher::onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                     GError**, gpointer self) {
    auto* watcher = static_cast<TestWatcher*>(self);
    const std::string_view name(property);
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    // Naming the array type up front gives a valid empty array when nothing has registered yet.
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& r : watcher->registrations()) g_variant_builder_add(&items, "s", r.service.c_str());
    return g_variant_builder_end(&items);
}

std::vector<TestWatcher::Registration> TestWatcher::registrations() const {
    std::lock_guard lock(mutex_);
    return registrations_;
}

bool TestWatcher::waitRegistrations(size_t count, std::chrono::seconds limit) const {
    std::unique_lock lock(mutex_);
    // The count is checked before waiting, so registrations that came earlier satisfy the call at
    // once.
    return changed_.wait_for(lock, limit, [&] { return registrations_.size() >= count; });
}

BusClient::BusClient(const std::string& busAddress) {
    connection_ = g_dbus_connection_new_for_address_sync(
        busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection_) throw std::runtime_error("cannot reach the bus at " + busAddress);
}

BusClient::~BusClient() {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
}

// Blocks for at most 10 seconds. A floating `parameters`, as g_variant_new() returns, is consumed
// by the call, so the caller must not release it. `error` is left untouched on success.
GVariant* BusClient::call(const std::string& service, const std::string& path, const std::string& interface,
                          const std::string& method, GVariant* parameters, std::string* error) const {
    GError* failure = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(connection_, service.c_str(), path.c_str(), interface.c_str(), method.c_str(),
                                    parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &failure);
    if (failure) {
        if (error) *error = failure->message;
        g_error_free(failure);
    }
    return reply;
}

GVariant* BusClient::property(const std::string& service, const std::string& path, const std::string& interface,
                              const std::string& name) const {
    GVariant* reply = call(service, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface.c_str(), name.c_str()));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    // Get wraps its result in a variant, as in (<'x'>). Unpacking "v" yields a new reference to
    // the inner value, which stays valid after the reply is released.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

}  // namespace velmo::testing
