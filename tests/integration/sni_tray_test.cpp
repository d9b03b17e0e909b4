// The real client's tray on a private session bus, without the tray's test hook: its
// StatusNotifierItem registers with a watcher of the test's own, and the menu's items, clicked
// over D-Bus as a desktop's panel would, open the window (a stand-in browser) and quit.

#include <gio/gio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "tests/doubles/client_sandbox.h"
#include "tests/doubles/processes.h"
#include "tests/doubles/session_bus.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;

class SniTrayClientTest : public ::testing::Test {
protected:
    SniTrayClientTest() {
        std::filesystem::create_directories(startsDir());
        sb.writeScript("stand-in-browser", "touch \"" + startsDir().string() + "/$$\"\nexec sleep 600");
        sb.env()["VELMO_BROWSER"] = (sb.bin() / "stand-in-browser").string();
        sb.env()["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        JsonRecord s;
        s["closeToTray"] = true;
        s["startMinimized"] = true;  // no window until "Открыть"
        s["exitOnClose"] = false;
        s["autoConnect"] = false;
        s["runAtStartup"] = false;
        s["selectedMaskId"] = "auto";
        s["selectedProtocol"] = "auto";
        s["locale"] = "ru";
        sb.writeSettings(toJson(s));
    }

    ~SniTrayClientTest() override {
        for (int pid : browserPids()) ::kill(-pid, SIGKILL);
    }

    std::filesystem::path startsDir() const { return sb.root() / "browser-starts"; }

    std::vector<int> browserPids() const {
        std::vector<int> pids;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(startsDir(), ec))
            pids.push_back(std::stoi(e.path().filename().string()));
        return pids;
    }

    bool waitBrowsers(size_t count) const {
        for (int i = 0; i < 1000; ++i) {
            if (browserPids().size() >= count) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // The menu entry id of the item titled `title`, read from the menu's layout.
    int menuId(const BusClient& client, const std::string& service, const std::string& title) {
        GVariant* reply = client.call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        if (!reply) return -1;
        int found = -1;
        GVariant* root = g_variant_get_child_value(reply, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            gint32 id = 0;
            g_variant_get_child(child, 0, "i", &id);
            GVariant* props = g_variant_get_child_value(child, 1);
            const gchar* label = nullptr;
            if (g_variant_lookup(props, "label", "&s", &label) && title == label) found = id;
            g_variant_unref(props);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(reply);
        return found;
    }

    bool clickItem(const BusClient& client, const std::string& service, int id) {
        GVariant* reply = client.call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                                      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
    }

    PrivateSessionBus bus;
    ClientSandbox sb;
};

TEST_F(SniTrayClientTest, MenuItemsOverDBusOpenTheWindowAndQuit) {
    TestWatcher watcher(bus.address());
    ASSERT_TRUE(watcher.owned());
    const int client = sb.startClient();
    ASSERT_TRUE(watcher.waitRegistrations(1, 30s));
    const std::string service = watcher.registrations()[0].service;
    EXPECT_EQ(service, "org.kde.StatusNotifierItem-" + std::to_string(client) + "-1");

    BusClient host(bus.address());
    const int open = menuId(host, service, "Открыть");
    const int quit = menuId(host, service, "Выход");
    ASSERT_GT(open, 0);
    ASSERT_GT(quit, 0);
    EXPECT_TRUE(browserPids().empty());

    ASSERT_TRUE(clickItem(host, service, open));
    ASSERT_TRUE(waitBrowsers(1));
    const int browser = browserPids()[0];

    ASSERT_TRUE(clickItem(host, service, quit));
    EXPECT_EQ(sb.waitExit(client), 0);
    for (int i = 0; i < 1000 && processAlive(browser); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(processAlive(browser));
}

// With no session bus the tray goes on without an icon. Looking for a bus must not start one:
// GIO's own lookup runs dbus-launch, and the child watch that waits for it leaves GLib's worker
// thread running for the life of the client.
TEST(SniTrayWithoutABus, StartsNoBusProgramAndNoExtraThread) {
    ClientSandbox sb;
    const auto launched = sb.root() / "dbus-launch-ran";
    sb.writeScript("dbus-launch", "touch \"" + launched.string() + "\"\nexit 1");
    sb.env()["XDG_RUNTIME_DIR"] = (sb.root() / "run").string();  // no "bus" socket in it
    sb.env()["DBUS_SESSION_BUS_ADDRESS"] = "autolaunch:";        // "start one if you must"
    const int client = sb.startClient();
    ASSERT_TRUE(sb.waitForServing());
    // The tray's first look comes right after the server starts; give it time to happen.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(sb.running(client));
    EXPECT_FALSE(std::filesystem::exists(launched));
    std::vector<std::string> threads;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(client) + "/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        threads.push_back(name);
    }
    EXPECT_EQ(std::count(threads.begin(), threads.end(), "gmain"), 0) << ::testing::PrintToString(threads);
}

}  // namespace
}  // namespace velmo::testing
