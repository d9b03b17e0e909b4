// The Linux tray over a private session bus: a watcher of the test's own takes the item's
// registration, and a plain GDBus client reads the item and its menu and clicks as a host would.

#include "platform/linux/sni_tray.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/linux/ico_pixmaps.h"
#include "platform/linux/sni_menu.h"
#include "tests/doubles/session_bus.h"
#include "tests/doubles/eventually.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using testing::BusClient;
using testing::PrivateSessionBus;
using testing::TestWatcher;

// Reads the icon from the source tree, in binary mode so that no byte is altered. If the file
// can't be opened the result is an empty string.
std::string trayIconBytes() {
    std::ifstream in(std::filesystem::path(VELMO_SOURCE_DIR) / "app" / "tray_icon.ico", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The bus name the tray is expected to take. The tray runs on a thread of this process, so
// getpid() here gives the number that belongs in its name.
std::string itemService() { return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1"; }

// Owns a GVariant reference.
struct Variant {
    GVariant* v = nullptr;
    // Takes over the caller's reference without adding one, so a borrowed GVariant must not be
    // passed in. Null is allowed and makes the holder read as false.
    explicit Variant(GVariant* value) : v(value) {}
    ~Variant() {
        if (v) g_variant_unref(v);
    }
    // A copy would release the same reference twice. Helpers can still return a Variant by value,
    // because the result is built in place.
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    explicit operator bool() const { return v != nullptr; }
    // For string values only. The text is copied, so it stays good after the variant is released.
    std::string str() const { return v ? g_variant_get_string(v, nullptr) : ""; }
};

// Keeps a real tray running on its own thread while the test thread plays the host over a private
// bus.
class SniTrayTest : public ::testing::Test {
protected:
    // The loop has to be joined before the members go: destroying a joinable std::thread ends the
    // process, and the callbacks still use tray, ready and exited. It also covers a case that
    // leaves early at a failed ASSERT.
    ~SniTrayTest() override { stopTray(); }

    // Starts the tray's loop on a thread of its own with the client's icon, tooltip and items.
    void startTray(const std::string& address) {
        // Assigned before the thread starts, so the callbacks on that thread can use the pointer
        // without a lock.
        tray = makeSniTray({.busAddress = address, .retryEvery = 1s});
        loop = std::thread([this] {
            tray->run(
                [this] {
                    tray->setIcon(trayIconBytes());
                    tray->setTooltip("VELMO VPN");
                    tray->addMenuItem("Открыть", "Показать окно");
                    tray->addMenuItem("Выход", "Завершить работу");
                    tray->addMenuItem("Net_check", "");
                    // Set last, so a test that has seen ready knows the icon, the tooltip and all
                    // three items were handed over.
                    ready = true;
                },
                [this] { exited = true; });
        });
    }

    void stopTray() {
        // Makes a second call harmless: a test may stop the tray itself and the destructor then
        // finds nothing to join. quit() has to come before join(), which would otherwise wait for
        // a loop that nobody ends.
        if (!loop.joinable()) return;
        tray->quit();
        loop.join();
    }

    // The next click, waiting at most a few seconds.
    std::optional<int> nextClick() {
        // Puts a limit on the blocking waitClick: after 500 sleeps of 10 ms, about 5 seconds, the
        // timer requests the stop and the result is nullopt. If a click comes first, the jthread's
        // destructor cancels the timer and joins it, which takes about one more sleep. The stop
        // source is declared before the timer because the timer uses it until it is joined.
        std::stop_source stop;
        std::jthread timer([&](std::stop_token cancelled) {
            for (int i = 0; i < 500 && !cancelled.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
            stop.request_stop();
        });
        return tray->waitClick(stop.get_token());
    }

    Variant itemProperty(const BusClient& client, const std::string& name) {
        return Variant(client.property(itemService(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", name));
    }

    // A call that fails gives a Variant that reads as false, with the bus error's text in *error
    // when the caller passes one.
    Variant menuCall(const BusClient& client, const std::string& method, GVariant* parameters,
                     std::string* error = nullptr) {
        return Variant(client.call(itemService(), "/MenuBar", "com.canonical.dbusmenu", method, parameters, error));
    }

    // Sends one dbusmenu event, with zero as its data and timestamp. A reply is expected even for
    // ids that name no item, so whether a click was queued has to be read from waitClick.
    void menuEvent(const BusClient& client, int id, const char* event) {
        Variant reply = menuCall(client, "Event", g_variant_new("(isvu)", id, event, g_variant_new_int32(0), 0u));
        EXPECT_TRUE(reply) << "Event " << id << " " << event;
    }

    // Declared first and so destroyed last, after the tray that is connected to it.
    PrivateSessionBus bus;
    std::unique_ptr<Tray> tray;
    std::thread loop;
    // Atomic because the loop's thread writes them while the test thread reads them.
    std::atomic<bool> ready{false}, exited{false};
};

TEST_F(SniTrayTest, RegistersWithTheWatcherAndShowsTheIconAndTooltip) {
    TestWatcher watcher(bus.address());
    ASSERT_TRUE(watcher.owned());
    startTray(bus.address());
    // An ASSERT, since the next line indexes the first registration.
    ASSERT_TRUE(watcher.waitRegistrations(1));
    EXPECT_EQ(watcher.registrations()[0].service, itemService());

    BusClient client(bus.address());
    EXPECT_EQ(itemProperty(client, "Id").str(), "velmo-vpn");
    EXPECT_EQ(itemProperty(client, "Title").str(), "VELMO VPN");
    EXPECT_EQ(itemProperty(client, "Category").str(), "ApplicationStatus");
    EXPECT_EQ(itemProperty(client, "Status").str(), "Active");
    EXPECT_EQ(itemProperty(client, "Menu").str(), "/MenuBar");
    {
        Variant isMenu = itemProperty(client, "ItemIsMenu");
        ASSERT_TRUE(isMenu);
        // False tells a host that the item handles Activate itself, and is not just a menu to
        // open.
        EXPECT_FALSE(g_variant_get_boolean(isMenu.v));
        Variant tip = itemProperty(client, "ToolTip");
        ASSERT_TRUE(tip);
        // The fields are icon name, pixmaps, title and description, so the title is child 2. The
        // type is checked first because GLib treats extraction with a wrong format as a
        // programming error.
        ASSERT_STREQ(g_variant_get_type_string(tip.v), "(sa(iiay)ss)");
        // "&s" borrows the text from tip, so title is good only while tip lives.
        const gchar* title = nullptr;
        g_variant_get_child(tip.v, 2, "&s", &title);
        EXPECT_STREQ(title, "VELMO VPN");
    }

    // Every image of the icon, as ARGB in network order: the corners of the black square are
    // opaque black (A first), and the white monogram is there too.
    Variant pixmaps = itemProperty(client, "IconPixmap");
    ASSERT_TRUE(pixmaps);
    ASSERT_STREQ(g_variant_get_type_string(pixmaps.v), "a(iiay)");
    std::vector<int> sizes;
    for (gsize i = 0; i < g_variant_n_children(pixmaps.v); ++i) {
        gint32 width = 0, height = 0;
        GVariant* data = nullptr;
        g_variant_get_child(pixmaps.v, i, "(ii@ay)", &width, &height, &data);
        // "@ay" gave this code a reference of its own. px below points into the array, so the
        // holder has to last for the whole pass.
        Variant owned(data);
        gsize length = 0;
        const auto* px = static_cast<const unsigned char*>(g_variant_get_fixed_array(data, &length, 1));
        sizes.push_back(width);
        EXPECT_EQ(width, height);
        // Four bytes a pixel: a 16 by 16 image has to be 1024 bytes long.
        ASSERT_EQ(length, static_cast<gsize>(width) * height * 4);
        EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{0xff, 0, 0, 0})) << width;
        size_t white = 0;
        // Counts opaque pixels whose colour bytes are all above 0xf0, so nearly white ones pass
        // too. There must be more of them than the image is wide: at least 17 in the 16 pixel
        // image.
        for (gsize p = 0; p < length; p += 4)
            if (px[p] == 0xff && px[p + 1] > 0xf0 && px[p + 2] > 0xf0 && px[p + 3] > 0xf0) ++white;
        EXPECT_GT(white, static_cast<size_t>(width)) << width;
    }
    // The order counts as well as the set: largest first.
    EXPECT_EQ(sizes, (std::vector<int>{256, 128, 64, 48, 32, 16}));
}

TEST_F(SniTrayTest, MenuLayoutListsTheItemsInOrder) {
    TestWatcher watcher(bus.address());
    startTray(bus.address());
    ASSERT_TRUE(watcher.waitRegistrations(1));
    BusClient client(bus.address());

    // Parent 0 is the root, depth -1 asks for the whole tree, and the empty name list asks for
    // every property.
    Variant reply = menuCall(client, "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    ASSERT_TRUE(reply);
    ASSERT_STREQ(g_variant_get_type_string(reply.v), "(u(ia{sv}av))");
    // Child 0 of the reply is the layout revision and child 1 the root node. A node is its id, its
    // properties and its children.
    Variant root(g_variant_get_child_value(reply.v, 1));
    gint32 rootId = -1;
    g_variant_get_child(root.v, 0, "i", &rootId);
    EXPECT_EQ(rootId, 0);
    Variant children(g_variant_get_child_value(root.v, 2));
    std::vector<std::string> labels;
    std::vector<int> ids;
    for (gsize i = 0; i < g_variant_n_children(children.v); ++i) {
        // The children have type "av", so each node sits inside a variant: boxed is the wrapper
        // and child the node itself. Both getters return new references, which the holders
        // release.
        Variant boxed(g_variant_get_child_value(children.v, i));
        Variant child(g_variant_get_variant(boxed.v));
        gint32 id = 0;
        g_variant_get_child(child.v, 0, "i", &id);
        ids.push_back(id);
        Variant props(g_variant_get_child_value(child.v, 1));
        const gchar* label = nullptr;
        EXPECT_TRUE(g_variant_lookup(props.v, "label", "&s", &label));
        // label is still null if the lookup failed, and a std::string must not be built from null.
        labels.push_back(label ? label : "");
    }
    // '_' is doubled: a single one would mark a mnemonic.
    EXPECT_EQ(labels, (std::vector<std::string>{"Открыть", "Выход", "Net__check"}));
    // Menu ids start at 1 because 0 is the root, while waitClick counts items from 0. Menu id 2 is
    // therefore click 1 in the tests below.
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));

    // One entry's property, and the menu object's own properties.
    Variant label = menuCall(client, "GetProperty", g_variant_new("(is)", 2, "label"));
    ASSERT_TRUE(label);
    // The reply is a tuple holding one variant, so the text is two steps in.
    Variant value(g_variant_get_child_value(label.v, 0));
    Variant inner(g_variant_get_variant(value.v));
    EXPECT_EQ(inner.str(), "Выход");
    std::string error;
    // With three items there is no entry 9. The call has to fail with a message that names the id,
    // not answer with an empty layout.
    GVariant* noEntry = g_variant_new("(ii@as)", 9, -1, g_variant_new_strv(nullptr, 0));
    EXPECT_FALSE(menuCall(client, "GetLayout", noEntry, &error));
    EXPECT_THAT(error, ::testing::HasSubstr("No menu entry 9"));
    Variant version(client.property(itemService(), "/MenuBar", "com.canonical.dbusmenu", "Version"));
    ASSERT_TRUE(version);
    EXPECT_EQ(g_variant_get_uint32(version.v), 3u);
    Variant status(client.property(itemService(), "/MenuBar", "com.canonical.dbusmenu", "Status"));
    EXPECT_EQ(status.str(), "normal");
}

TEST_F(SniTrayTest, MenuEventsAndActivateQueueClicks) {
    TestWatcher watcher(bus.address());
    startTray(bus.address());
    ASSERT_TRUE(watcher.waitRegistrations(1));
    BusClient client(bus.address());

    // Nothing is queued by events that name no item, or that are not clicks; the click after
    // them is the first one waitClick sees.
    struct Case {
        const char* what;
        std::function<void()> act;
        // The item index waitClick has to give, counted from 0, or nullopt if the action must
        // queue nothing.
        std::optional<int> click;
    };
    const std::vector<Case> cases = {
        {"root clicked", [&] { menuEvent(client, 0, "clicked"); }, std::nullopt},
        {"unknown id", [&] { menuEvent(client, 42, "clicked"); }, std::nullopt},
        {"negative id", [&] { menuEvent(client, -1, "clicked"); }, std::nullopt},
        {"hovered", [&] { menuEvent(client, 2, "hovered"); }, std::nullopt},
        {"second item", [&] { menuEvent(client, 2, "clicked"); }, 1},
        {"third item", [&] { menuEvent(client, 3, "clicked"); }, 2},
        {"first item", [&] { menuEvent(client, 1, "clicked"); }, 0},
        {"icon activated: the default item",
         [&] {
             EXPECT_TRUE(Variant(client.call(itemService(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                             "Activate", g_variant_new("(ii)", 10, 10))));
         },
         0},
        {"secondary activate, context menu, scroll",
         [&] {
             // These methods have to be answered without a bus error although they queue no click.
             for (const char* m : {"SecondaryActivate", "ContextMenu"})
                 EXPECT_TRUE(Variant(client.call(itemService(), "/StatusNotifierItem",
                                                 "org.kde.StatusNotifierItem", m, g_variant_new("(ii)", 1, 1))));
             EXPECT_TRUE(Variant(client.call(itemService(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                             "Scroll", g_variant_new("(is)", 1, "vertical"))));
         },
         std::nullopt},
        {"event group: one known, one unknown",
         [&] {
             GVariantBuilder events;
             g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
             // The unknown id goes first, to show that it doesn't stop the rest of the group: 77
             // comes back in the error list and id 2 still queues click 1.
             g_variant_builder_add(&events, "(isvu)", 77, "clicked", g_variant_new_int32(0), 0u);
             g_variant_builder_add(&events, "(isvu)", 2, "clicked", g_variant_new_int32(0), 0u);
             Variant reply =
                 menuCall(client, "EventGroup", g_variant_new("(@a(isvu))", g_variant_builder_end(&events)));
             // An ASSERT in here leaves only the lambda; the loop over the cases goes on.
             ASSERT_TRUE(reply);
             Variant errors(g_variant_get_child_value(reply.v, 0));
             ASSERT_EQ(g_variant_n_children(errors.v), 1u);
             gint32 bad = 0;
             g_variant_get_child(errors.v, 0, "i", &bad);
             EXPECT_EQ(bad, 77);
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        // Not waited for, as that would take the full limit. A stray click shows up later, so the
        // order of the table matters: if "hovered" queued a 1, "second item" would take it and
        // pass, and "third item" would then read 1 instead of 2.
        if (!c.click) continue;
        EXPECT_EQ(nextClick(), c.click);
    }
    // Nothing else was queued.
    std::stop_source stop;
    // Requested beforehand, so that waitClick doesn't block on the empty queue.
    stop.request_stop();
    EXPECT_EQ(tray->waitClick(stop.get_token()), std::nullopt);
}

TEST_F(SniTrayTest, ChangesAreSignalled) {
    TestWatcher watcher(bus.address());
    startTray(bus.address());
    ASSERT_TRUE(watcher.waitRegistrations(1));

    // The client's connection delivers signals on this thread's context.
    GMainContext* context = g_main_context_new();
    // GDBus delivers a subscription's signals to the context that was the thread's default when
    // subscribing, so this has to come before the subscription is made.
    g_main_context_push_thread_default(context);
    std::vector<std::string> seen;
    {
        // Lives in a block of its own, so that the client is gone before the context is drained
        // and released below.
        BusClient client(bus.address());
        // Captures nothing, since only such a lambda converts to a C callback. The list comes in
        // through the user data pointer instead.
        auto onSignal = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                           GVariant* parameters, gpointer seen) {
            std::string what = signal;
            if (what == "LayoutUpdated") {
                guint32 revision = 0;
                gint32 parent = -1;
                g_variant_get(parameters, "(ui)", &revision, &parent);
                what += " " + std::to_string(revision) + " " + std::to_string(parent);
            }
            static_cast<std::vector<std::string>*>(seen)->push_back(what);
        };
        // With every filter null, signals from other senders on the bus are recorded too. The
        // checks therefore look for single entries and don't compare the whole list.
        const guint subscription =
            g_dbus_connection_signal_subscribe(client.connection(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, onSignal, &seen, nullptr);
        // A round trip, so the subscription is in place on the bus before the changes.
        Variant(client.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr));

        tray->setTooltip("VELMO VPN: connected");
        tray->setIcon(trayIconBytes());
        // The fourth item after the three from startTray, hence revision 4 below. Parent 0 means
        // the layout changed from the root down.
        tray->addMenuItem("Ещё", "");
        auto has = [&](const std::string& s) { return std::find(seen.begin(), seen.end(), s) != seen.end(); };
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Callbacks run only while this thread iterates the context, so a plain wait would see
        // nothing. An iteration that dispatched nothing returns false, and only then does the loop
        // sleep for 5 ms.
        while (!(has("NewToolTip") && has("NewIcon") && has("LayoutUpdated 4 0")) &&
               std::chrono::steady_clock::now() < deadline)
            g_main_context_iteration(context, FALSE) || (std::this_thread::sleep_for(5ms), true);
        g_dbus_connection_signal_unsubscribe(client.connection(), subscription);

        EXPECT_TRUE(has("NewToolTip"));
        EXPECT_TRUE(has("NewIcon"));
        EXPECT_TRUE(has("LayoutUpdated 4 0"));
        Variant tip = itemProperty(client, "ToolTip");
        const gchar* title = nullptr;
        g_variant_get_child(tip.v, 2, "&s", &title);
        EXPECT_STREQ(title, "VELMO VPN: connected");
    }
    // Dispatches what the closed client left queued before the context is released. seen is still
    // alive here in case a late signal is among it.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

TEST_F(SniTrayTest, RegistersAgainWhenTheWatcherComesBackOrAppearsLate) {
    // No watcher yet: the loop runs, and the item registers as soon as one appears.
    startTray(bus.address());
    ASSERT_TRUE(testing::eventually([&] { return ready.load(); }));
    {
        // Ends with this block. The second watcher starts with a list of its own, so an entry
        // there can only come from a new registration.
        TestWatcher first(bus.address());
        ASSERT_TRUE(first.waitRegistrations(1));
        EXPECT_EQ(first.registrations()[0].service, itemService());
    }
    TestWatcher second(bus.address());
    ASSERT_TRUE(second.waitRegistrations(1));
    EXPECT_EQ(second.registrations()[0].service, itemService());
    EXPECT_FALSE(exited);
}

TEST_F(SniTrayTest, BusGoingAwayLeavesTheLoopRunningAndTheItemComesBackWithIt) {
    // Held by pointer, so that it can be ended before the bus it is connected to.
    auto watcher = std::make_unique<TestWatcher>(bus.address());
    startTray(bus.address());
    ASSERT_TRUE(watcher->waitRegistrations(1));
    watcher.reset();
    bus.stop();
    std::this_thread::sleep_for(200ms);  // let the tray see the connection close
    EXPECT_FALSE(exited);

    // The same address serves again: the tray finds the new bus and registers there.
    ASSERT_TRUE(bus.start());
    TestWatcher again(bus.address());
    ASSERT_TRUE(again.waitRegistrations(1));
    EXPECT_EQ(again.registrations()[0].service, itemService());
    // Joins the loop, so the exit callback has had its chance to run before exited is read.
    stopTray();
    EXPECT_TRUE(exited);
}

TEST_F(SniTrayTest, WithoutABusTheLoopRunsUntilQuit) {
    // Nothing listens on this path. The setup callback still has to run, and the loop must not
    // give up on its own.
    startTray("unix:path=" + (std::filesystem::temp_directory_path() / "velmo-no-such-bus").string());
    ASSERT_TRUE(testing::eventually([&] { return ready.load(); }));
    EXPECT_FALSE(exited);
    stopTray();
    EXPECT_TRUE(exited);
}

TEST(SniMenuLabel, DoublesUnderscores) {
    EXPECT_EQ(menuLabel("Открыть"), "Открыть");
    // Underscores at the ends are doubled as well: three of them turn 5 characters into 8.
    EXPECT_EQ(menuLabel("_a_b_"), "__a__b__");
    EXPECT_EQ(menuLabel(""), "");
}

}  // namespace
}  // namespace velmo
