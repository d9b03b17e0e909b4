/*
 * Answers a tray host's D-Bus calls and property reads for the icon. The constructor gives
 * DBusObject the interface description, the call table kCalls and `this`, which the static
 * callbacks take back as `self`. A property read builds a new GVariant each time, from a constant
 * or from SniState, so nothing is cached here, while an Activate call goes the other way and
 * queues a click in SniState. The two change signals carry no value, so the new one must be in
 * SniState before they are emitted.
 */
#include "platform/linux/sni_item.h"

#include <cstring>

namespace velmo {
namespace {

// The property types declared here must match the variants that onGetProperty builds, and a method
// given an out argument would need a real reply in onMethodCall.
constexpr const char* kItemIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

}  // namespace

// Returns a floating variant that the caller hands on to whatever consumes it. The builder starts
// from a definite type, so an empty list still gives a valid a(iiay) with no elements.
GVariant* pixmapsVariant(const std::vector<IconPixmap>& pixmaps) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& p : pixmaps) {
        // The bytes are copied, so the result does not depend on `pixmaps` staying alive; the
        // element size of 1 makes argb.size() a byte count.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
        g_variant_builder_add(&builder, "(ii@ay)", p.width, p.height, bytes);
    }
    return g_variant_builder_end(&builder);
}

// The empty third slot is the property setter: every property above is read-only.
const GDBusInterfaceVTable SniItem::kCalls = {&SniItem::onMethodCall, &SniItem::onGetProperty, nullptr, {}};

SniItem::SniItem(GDBusConnection* connection, SniState& state)
    : state_(state), object_(connection, kPath, kItemIntrospection, kCalls, this) {}

void SniItem::emitNewIcon() { emit("NewIcon"); }
void SniItem::emitNewToolTip() { emit("NewToolTip"); }

void SniItem::emit(const char* signal) {
    // The status is "Active" for the item's whole life, so NewStatus never has news to tell.
    object_.emit(signal);
}

void SniItem::onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                           GDBusMethodInvocation* invocation, gpointer self) {
    auto* item = static_cast<SniItem*>(self);
    // A click on the icon runs the default item, as the menu would; the other gestures have
    // nothing to do here (the host opens the menu itself from the Menu property).
    if (std::strcmp(method, "Activate") == 0) item->state_.click(kDefaultItem);
    // Every call gets its one reply, also for gestures that do nothing, or the caller would wait
    // for its timeout. The result of click() is not passed on.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Returns a new variant, or nullptr with `error` set.
GVariant* SniItem::onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError** error, gpointer self) {
    auto* item = static_cast<SniItem*>(self);
    const std::string_view name(property);
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string("velmo-vpn");
    if (name == "Title") return g_variant_new_string("VELMO VPN");
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName")
        return g_variant_new_string("");
    // The temporary shared_ptr lives to the end of this statement, so an icon set meanwhile on
    // another thread cannot free the images during the copy.
    if (name == "IconPixmap") return pixmapsVariant(*item->state_.icon());
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmapsVariant({});
    if (name == "ToolTip") {
        const std::string text = item->state_.tooltip();
        // GVariant strings must be valid UTF-8, and the tooltip may hold any bytes.
        gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        GVariant* tip = g_variant_new("(s@a(iiay)ss)", "", pixmapsVariant({}), valid, "");
        // Freed only now: the "s" format has copied the text into the tuple.
        g_free(valid);
        return tip;
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // Must equal the path at which SniMenu exports its object.
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return nullptr;
}

}  // namespace velmo
