#include "platform/linux/gnome_proxy.h"

#include <algorithm>
#include <memory>
#include <optional>

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include "common/json.h"
#include "platform/linux/proxy_address.h"
#include "platform/linux/session_bus.h"

namespace velmo {
namespace {

struct ObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, ObjectUnref>;

std::string takeString(gchar* text) {
    std::string copy = text ? text : "";
    g_free(text);
    return copy;
}

// Every call runs with a main context of its own as the thread's default. The settings objects
// queue their change notices there instead of in a context that another part of the client
// iterates (the tray's loop, say); whatever they queued is dispatched into nothing and dropped
// when the call ends, after the objects are gone.
class PrivateMainContext {
public:
    PrivateMainContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~PrivateMainContext() {
        while (g_main_context_iteration(context_, FALSE)) {}
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    PrivateMainContext(const PrivateMainContext&) = delete;
    PrivateMainContext& operator=(const PrivateMainContext&) = delete;

private:
    GMainContext* context_;
};

constexpr const char* kChildren[] = {"http", "https", "socks"};

std::string schemaProblem() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source)
        return std::string("the GSettings schema ") + kGnomeProxySchema + " is not installed (no schemas at all)";
    auto missing = [&](const std::string& id, std::initializer_list<const char*> keys) -> std::string {
        GSettingsSchema* schema = g_settings_schema_source_lookup(source, id.c_str(), TRUE);
        if (!schema) return "the GSettings schema " + id + " is not installed";
        std::string why;
        for (const char* key : keys)
            if (why.empty() && !g_settings_schema_has_key(schema, key))
                why = "the GSettings schema " + id + " has no key " + key;
        g_settings_schema_unref(schema);
        return why;
    };
    std::string why = missing(kGnomeProxySchema, {"mode", "ignore-hosts"});
    for (const char* child : kChildren)
        if (why.empty()) why = missing(std::string(kGnomeProxySchema) + "." + child, {"host", "port"});
    return why;
}

// dconf writes through the session bus connection that GIO shares within the process, and GIO
// ends the process when that connection closes. Losing the session bus must not end the client:
// the shared connection is made here first, told to stay quiet on close, and kept for the
// process's life (GIO holds it only weakly, and a new one would end the process again).
void keepSessionBusOpenOnClose() {
    static GDBusConnection* const bus = [] {
        if (!sessionBusAddress()) return static_cast<GDBusConnection*>(nullptr);
        GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (connection) g_dbus_connection_set_exit_on_close(connection, FALSE);
        return connection;
    }();
    (void)bus;
}

// The proxy schema and its three children, opened for one call.
struct ProxyKeys {
    GObjectPtr<GSettings> root;
    GObjectPtr<GSettings> http;
    GObjectPtr<GSettings> https;
    GObjectPtr<GSettings> socks;
};

Result<ProxyKeys> openProxyKeys() {
    if (std::string why = schemaProblem(); !why.empty()) return Error{why};
    // A session without a settings store gets GIO's memory backend, which forgets everything
    // when the process ends and changes nothing for other programs.
    GSettingsBackend* backend = g_settings_backend_get_default();
    const std::string backendName = G_OBJECT_TYPE_NAME(backend);
    g_object_unref(backend);
    if (backendName == "GMemorySettingsBackend" || backendName == "GNullSettingsBackend")
        return Error{"GSettings has no settings store in this session (" + backendName + ")"};
    if (backendName == "DConfSettingsBackend") keepSessionBusOpenOnClose();
    ProxyKeys keys;
    keys.root.reset(g_settings_new(kGnomeProxySchema));
    keys.http.reset(g_settings_get_child(keys.root.get(), "http"));
    keys.https.reset(g_settings_get_child(keys.root.get(), "https"));
    keys.socks.reset(g_settings_get_child(keys.root.get(), "socks"));
    return keys;
}

Status requireWritable(GSettings* settings, const char* schema, const char* key) {
    if (g_settings_is_writable(settings, key)) return {};
    return Error{std::string("GSettings key ") + schema + " " + key +
                 " is read-only (locked, or the settings store cannot be written)"};
}

std::string childSchema(const char* child) { return std::string(kGnomeProxySchema) + "." + child; }

// Nothing is written unless everything can be: the mode and exceptions, and each child's host
// and port.
Status requireAllWritable(ProxyKeys& keys) {
    for (const char* key : {"mode", "ignore-hosts"})
        if (Status s = requireWritable(keys.root.get(), kGnomeProxySchema, key); !s) return s;
    GSettings* children[] = {keys.http.get(), keys.https.get(), keys.socks.get()};
    for (size_t i = 0; i < 3; ++i)
        for (const char* key : {"host", "port"})
            if (Status s = requireWritable(children[i], childSchema(kChildren[i]).c_str(), key); !s) return s;
    return {};
}

std::optional<ProxyEndpoint> childEndpoint(GSettings* child) {
    std::string host = takeString(g_settings_get_string(child, "host"));
    const int port = g_settings_get_int(child, "port");
    if (host.empty() || port <= 0) return std::nullopt;
    // Some users type a scheme into the host field; the port is always its own key.
    if (auto parsed = parseProxyValue(host + ":" + std::to_string(port))) return parsed;
    return ProxyEndpoint{host, port};
}

std::vector<std::string> readStrv(GSettings* settings, const char* key) {
    gchar** values = g_settings_get_strv(settings, key);
    std::vector<std::string> out;
    for (gchar** v = values; v && *v; ++v) out.emplace_back(*v);
    g_strfreev(values);
    return out;
}

// One child's host with its port, as one change.
void writeHostAndPort(GSettings* child, const std::string& host, int port) {
    g_settings_delay(child);
    g_settings_set_string(child, "host", host.c_str());
    g_settings_set_int(child, "port", port);
    g_settings_apply(child);
}

// The mode with the exception list, as one change, then written through to the store.
void writeModeAndExceptions(GSettings* root, const std::string& mode, const std::vector<std::string>& ignore) {
    std::vector<const gchar*> strv;
    for (const auto& h : ignore) strv.push_back(h.c_str());
    strv.push_back(nullptr);
    g_settings_delay(root);
    g_settings_set_strv(root, "ignore-hosts", strv.data());
    g_settings_set_string(root, "mode", mode.c_str());
    g_settings_apply(root);
    g_settings_sync();
}

}  // namespace

std::string gnomeProxySchemaProblem() { return schemaProblem(); }

std::vector<std::string> gnomeIgnoreHosts(const std::vector<std::string>& bypass) {
    std::vector<std::string> hosts;
    for (const auto& entry : bypass) {
        if (entry.empty() || entry == "<local>") continue;
        if (std::find(hosts.begin(), hosts.end(), entry) == hosts.end()) hosts.push_back(entry);
    }
    return hosts;
}

Status GnomeProxySettings::set(const std::string& address, const std::vector<std::string>& bypass) {
    auto target = parseProxyAddress(address);
    if (!target) return Error{"not a proxy address: " + address};
    const std::vector<std::string> ignore = gnomeIgnoreHosts(bypass);

    std::lock_guard lock(mutex_);
    PrivateMainContext context;
    auto opened = openProxyKeys();
    if (!opened) return opened.status();
    ProxyKeys& keys = *opened;
    GSettings* children[] = {keys.http.get(), keys.https.get(), keys.socks.get()};
    if (Status s = requireAllWritable(keys); !s) return s;

    // Each host goes in with its port as one change, and the mode with the exception list comes
    // last, so a program reading in between never sees the proxy on with an old address.
    for (GSettings* child : children) writeHostAndPort(child, target->host, target->port);
    writeModeAndExceptions(keys.root.get(), "manual", ignore);

    // dconf takes writes without an answer and drops them when its service cannot store them
    // (no session bus, a read-only database); after the sync the store's own values show that.
    bool kept = takeString(g_settings_get_string(keys.root.get(), "mode")) == "manual" &&
                readStrv(keys.root.get(), "ignore-hosts") == ignore;
    for (GSettings* child : children)
        kept = kept && takeString(g_settings_get_string(child, "host")) == target->host &&
               g_settings_get_int(child, "port") == target->port;
    if (!kept) return Error{"GSettings did not keep the proxy settings (the settings store refused them)"};
    return {};
}

Status GnomeProxySettings::clear() {
    std::lock_guard lock(mutex_);
    PrivateMainContext context;
    auto opened = openProxyKeys();
    if (!opened) return opened.status();
    GSettings* root = opened->root.get();
    if (takeString(g_settings_get_string(root, "mode")) == "none") return {};
    if (Status s = requireWritable(root, kGnomeProxySchema, "mode"); !s) return s;
    g_settings_set_string(root, "mode", "none");
    g_settings_sync();
    if (takeString(g_settings_get_string(root, "mode")) != "none")
        return Error{"GSettings did not keep the proxy mode \"none\" (the settings store refused it)"};
    return {};
}

Result<bool> GnomeProxySettings::pointsAt(const std::string& address) {
    auto target = parseProxyAddress(address);
    if (!target) return Error{"not a proxy address: " + address};
    std::lock_guard lock(mutex_);
    PrivateMainContext context;
    auto opened = openProxyKeys();
    if (!opened) return Error{opened.error()};
    if (takeString(g_settings_get_string(opened->root.get(), "mode")) != "manual") return false;
    return childEndpoint(opened->socks.get()) == target || childEndpoint(opened->http.get()) == target;
}

Result<std::string> GnomeProxySettings::capture(const std::string&) {
    std::lock_guard lock(mutex_);
    PrivateMainContext context;
    auto opened = openProxyKeys();
    if (!opened) return Error{opened.error()};
    ProxyKeys& keys = *opened;
    GSettings* children[] = {keys.http.get(), keys.https.get(), keys.socks.get()};
    JsonMap out = JsonMap::object();
    out["mode"] = takeString(g_settings_get_string(keys.root.get(), "mode"));
    out["ignore-hosts"] = readStrv(keys.root.get(), "ignore-hosts");
    for (size_t i = 0; i < 3; ++i)
        out[kChildren[i]] = JsonMap{{"host", takeString(g_settings_get_string(children[i], "host"))},
                                    {"port", g_settings_get_int(children[i], "port")}};
    return toJson(out);
}

Status GnomeProxySettings::restore(const std::string& captured) {
    auto saved = readJson(captured);
    if (!saved || !saved->is_object() || !(*saved)["mode"].is_string())
        return Error{"the saved proxy settings cannot be read"};
    std::lock_guard lock(mutex_);
    PrivateMainContext context;
    auto opened = openProxyKeys();
    if (!opened) return opened.status();
    ProxyKeys& keys = *opened;
    GSettings* children[] = {keys.http.get(), keys.https.get(), keys.socks.get()};
    if (Status s = requireAllWritable(keys); !s) return s;
    // The hosts first, the mode last, as set() does.
    for (size_t i = 0; i < 3; ++i) {
        JsonMap child = (*saved)[kChildren[i]];
        if (!child.is_object() || !child["host"].is_string() || !child["port"].is_number_integer()) continue;
        writeHostAndPort(children[i], child["host"].get<std::string>(), child["port"].get<int>());
    }
    std::vector<std::string> ignore;
    if ((*saved)["ignore-hosts"].is_array())
        for (const auto& h : (*saved)["ignore-hosts"])
            if (h.is_string()) ignore.push_back(h.get<std::string>());
    const std::string mode = (*saved)["mode"].get<std::string>();
    writeModeAndExceptions(keys.root.get(), mode, ignore);
    if (takeString(g_settings_get_string(keys.root.get(), "mode")) != mode)
        return Error{"GSettings did not keep the restored proxy settings (the settings store refused them)"};
    return {};
}

}  // namespace velmo
