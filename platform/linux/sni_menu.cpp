/*
 * Serves the tray's menu over D-Bus as a flat tree: a root and one level of items. Calls arrive in
 * onMethodCall and go to handle(), which copies the items from SniState once and builds each reply
 * from that copy with layout() and entryProperties(). Clicks go the other way, through event()
 * into the click queue of SniState. Menu ids are one higher than item indexes, so an id has to
 * pass knownEntry() before it is used as an index.
 */
#include "platform/linux/sni_menu.h"

#include <cstring>
#include <vector>

namespace velmo {
namespace {

// SniItem::kMenuPath tells hosts this same path, so the two constants have to change together.
constexpr const char* kPath = "/MenuBar";

// The out arguments declared here fix the tuple type of each reply in handle(); a change to one
// needs the same change to the other.
constexpr const char* kMenuIntrospection = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

// Which properties a caller asked for: all when it named none.
class PropertyFilter {
public:
    // Copies the names out of the array, which stays the caller's and may be released right
    // afterwards.
    explicit PropertyFilter(GVariant* names /* as */) {
        GVariantIter iter;
        g_variant_iter_init(&iter, names);
        const gchar* name = nullptr;
        while (g_variant_iter_next(&iter, "&s", &name)) names_.emplace_back(name);
    }
    // Holds exactly one name, so wants() never takes its "no names, everything" path.
    explicit PropertyFilter(std::string only) { names_.push_back(std::move(only)); }
    bool wants(const char* name) const {
        if (names_.empty()) return true;
        for (const auto& n : names_)
            if (n == name) return true;
        return false;
    }

private:
    std::vector<std::string> names_;
};

// The properties of menu entry `id` (0: the root) as a{sv}; `items` holds every item.
GVariant* entryProperties(int id, const std::vector<SniMenuItem>& items, const PropertyFilter& filter) {
    // The id must have passed knownEntry(), as nothing here checks it. A filter that matches
    // nothing gives an empty a{sv}, not an error.
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
        if (filter.wants("children-display"))
            g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else {
        // Menu id 1 is items[0], because id 0 belongs to the root.
        const auto& item = items[static_cast<size_t>(id - 1)];
        if (filter.wants("label"))
            g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(menuLabel(item.title).c_str()));
        if (filter.wants("enabled")) g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
        if (filter.wants("visible")) g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
        if (!item.tooltip.empty() && filter.wants("accessible-desc")) {
            // The variant takes over this allocation, so it must not be freed here.
            gchar* desc = g_utf8_make_valid(item.tooltip.data(), static_cast<gssize>(item.tooltip.size()));
            g_variant_builder_add(&props, "{sv}", "accessible-desc", g_variant_new_take_string(desc));
        }
    }
    return g_variant_builder_end(&props);
}

// The upper bound is inclusive because of the root: with 2 items, the ids 0, 1 and 2 are known,
// while 3 and -1 are not.
bool knownEntry(int id, size_t itemCount) { return id >= 0 && static_cast<size_t>(id) <= itemCount; }

// (ia{sv}av) for entry `id`, its children down to `depth` levels (-1: all).
GVariant* layout(int id, int depth, const std::vector<SniMenuItem>& items, const PropertyFilter& filter) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Only the root has children, so the recursion ends after one level whatever the depth. With 2
    // items and depth 1, entries 1 and 2 are built with depth 0 and empty child lists; depth 0 on
    // the root leaves out the items, and -1 never counts down to 0.
    if (id == 0 && depth != 0)
        for (size_t i = 0; i < items.size(); ++i)
            g_variant_builder_add(&children, "v", layout(static_cast<int>(i) + 1, depth - 1, items, filter));
    // The '@' formats consume the floating variants passed in, so neither the properties nor the
    // children need an unref.
    return g_variant_new("(i@a{sv}@av)", id, entryProperties(id, items, filter), g_variant_builder_end(&children));
}

}  // namespace

// Works on a copy made valid UTF-8 first, since the result becomes a GVariant string. Going byte
// by byte is fine there: '_' is never part of a multi-byte character. "a_b" becomes "a__b".
std::string menuLabel(const std::string& title) {
    gchar* valid = g_utf8_make_valid(title.data(), static_cast<gssize>(title.size()));
    std::string label;
    for (const char* c = valid; *c; ++c) {
        if (*c == '_') label.push_back('_');
        label.push_back(*c);
    }
    g_free(valid);
    return label;
}

const GDBusInterfaceVTable SniMenu::kCalls = {&SniMenu::onMethodCall, &SniMenu::onGetProperty, nullptr, {}};

SniMenu::SniMenu(GDBusConnection* connection, SniState& state)
    : state_(state), object_(connection, kPath, kMenuIntrospection, kCalls, this) {}

void SniMenu::emitLayoutUpdated() {
    // Parent 0 is the root, so the signal covers the whole menu. The item must be in SniState
    // before this call, or the signal carries the old revision.
    if (object_.exported()) object_.emit("LayoutUpdated", g_variant_new("(ui)", state_.revision(), 0));
}

// Any event on an existing item returns true, also one other than "clicked" and a click that
// SniState declines to queue; false is only about the id.
bool SniMenu::event(int id, const char* event) {
    const size_t count = state_.items().size();
    // knownEntry() accepts the root, so 0 is ruled out separately; this also keeps id - 1 from
    // going negative.
    if (id <= 0 || !knownEntry(id, count)) return false;
    // Back from menu id to tray id: entry 1 clicks item 0.
    if (std::strcmp(event, "clicked") == 0) state_.click(id - 1);
    return true;
}

void SniMenu::onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<SniMenu*>(self)->handle(method, parameters, invocation);
}

// Each path through this method must answer the invocation exactly once, with a value or an error,
// as answering gives the invocation up.
void SniMenu::handle(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    // One copy serves the whole call, so an id checked against its size stays a valid index while
    // other threads add items.
    const std::vector<SniMenuItem> items = state_.items();
    auto unknownId = [&](int id) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No menu entry %d",
                                              id);
    };
    if (method == "GetLayout") {
        gint32 parent = 0, depth = 0;
        GVariant* names = nullptr;
        // '@' hands out a reference of our own, which is released as soon as the filter has copied
        // the names.
        g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
        const PropertyFilter filter(names);
        g_variant_unref(names);
        if (!knownEntry(parent, items.size())) return unknownId(parent);
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u@(ia{sv}av))", state_.revision(), layout(parent, depth, items, filter)));
    } else if (method == "GetGroupProperties") {
        GVariant *ids = nullptr, *names = nullptr;
        g_variant_get(parameters, "(@ai@as)", &ids, &names);
        const PropertyFilter filter(names);
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        gsize count = 0;
        // Points into `ids`, so `ids` is released only after the loop below.
        const auto* wanted = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
        // An empty id list asks for every entry: with 2 items the reply holds 0, 1 and 2, the root
        // included.
        if (count == 0) {
            for (size_t id = 0; id <= items.size(); ++id)
                g_variant_builder_add(&out, "(i@a{sv})", static_cast<gint32>(id),
                                      entryProperties(static_cast<int>(id), items, filter));
        }
        // Unknown ids are left out of the reply without failing the call, and an id asked for
        // twice is answered twice.
        for (gsize i = 0; i < count; ++i)
            if (knownEntry(wanted[i], items.size()))
                g_variant_builder_add(&out, "(i@a{sv})", wanted[i], entryProperties(wanted[i], items, filter));
        g_variant_unref(ids);
        g_variant_unref(names);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    } else if (method == "GetProperty") {
        gint32 id = 0;
        const gchar* name = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &name);
        if (!knownEntry(id, items.size())) return unknownId(id);
        GVariant* props = entryProperties(id, items, PropertyFilter(std::string(name)));
        // entryProperties() returns a floating variant; sinking it makes it ours, so that the
        // unref below frees it. The value looked up has its own reference and outlives it.
        g_variant_ref_sink(props);
        GVariant* value = g_variant_lookup_value(props, name, nullptr);
        g_variant_unref(props);
        // Reached for a name that no entry has, but also for "label" on the root or
        // "accessible-desc" on an item without a tooltip.
        if (!value) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "Menu entry %d has no property %s", id, name);
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        // The reply holds its own reference to the value, so the one from the lookup is dropped
        // here.
        g_variant_unref(value);
    } else if (method == "Event") {
        gint32 id = 0;
        const gchar* eventId = nullptr;
        // The null pointers skip the event's data and timestamp, so there is nothing to release.
        g_variant_get(parameters, "(i&svu)", &id, &eventId, nullptr, nullptr);
        event(id, eventId);  // an event on no item is ignored
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (method == "EventGroup") {
        GVariantIter* events = nullptr;
        g_variant_get(parameters, "(a(isvu))", &events);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        gint32 id = 0;
        const gchar* eventId = nullptr;
        GVariant* data = nullptr;
        guint32 timestamp = 0;
        // Each round gives a new reference to `data`, released at the end of the round; eventId is
        // only borrowed from the parameters.
        while (g_variant_iter_next(events, "(i&svu)", &id, &eventId, &data, &timestamp)) {
            // A bad id is reported and the rest of the group still runs. The root counts as bad
            // here, unlike in AboutToShowGroup.
            if (!event(id, eventId)) g_variant_builder_add(&errors, "i", id);
            g_variant_unref(data);
        }
        g_variant_iter_free(events);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    } else if (method == "AboutToShow") {
        // No update is ever needed at opening time, because added items are announced by
        // LayoutUpdated. The id is not checked.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (method == "AboutToShowGroup") {
        GVariant* ids = nullptr;
        g_variant_get(parameters, "(@ai)", &ids);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        gsize count = 0;
        const auto* asked = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
        for (gsize i = 0; i < count; ++i)
            if (!knownEntry(asked[i], items.size())) g_variant_builder_add(&errors, "i", asked[i]);
        g_variant_unref(ids);
        // An empty array has no element to take its type from, so the type is given explicitly.
        GVariant* none = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(@ai@ai)", none, g_variant_builder_end(&errors)));
    } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No method %s",
                                              method.c_str());
    }
}

// Every answer is a constant, so `self` is not used and SniState is not read.
GVariant* SniMenu::onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError** error, gpointer) {
    const std::string_view name(property);
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    // With length 0 the null pointer is never read, and the result is an empty "as".
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return nullptr;
}

}  // namespace velmo
