// Runs the client's desktop proxy settings in a process of its own, so that each test gets GIO
// fresh (its settings backend is made once per process, from the environment), and listens to
// the session bus for the tests.
//
//   velmo-desktop-proxy-probe proxy <XDG_CURRENT_DESKTOP>
//       Reads commands from stdin and answers each with one line on stdout:
//         note                 -> the start-up log note of the choice
//         set <address>        -> "ok" or "error: <text>" (bypass "localhost", "127.0.0.1",
//                                 "*.local", "<local>")
//         clear                -> "ok" or "error: <text>"
//         points-at <address>  -> "true", "false" or "error: <text>"
//         capture [<address>]  -> "captured <text>" (one line) or "error: <text>"
//         restore <text>       -> "ok" or "error: <text>"
//         quit                 -> ends with exit code 0
//   velmo-desktop-proxy-probe listen <interface>
//       Prints "ready" once subscribed, then one line per signal of that interface on the session
//       bus: "signal <path> <interface> <member> <arguments>".
//
// Run as root, the proxy mode first gives up the capabilities that pass over file permissions,
// so that a read-only file or folder is read-only to it as it is to a user's session.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/linux/desktop_proxy.h"

namespace {

void dropFileCapabilities() {
    if (::geteuid() != 0) return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    const unsigned mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
    data[0].effective &= ~mask;
    data[0].permitted &= ~mask;
    data[0].inheritable &= ~mask;
    if (::syscall(SYS_capset, &header, data) != 0) std::perror("capset");
}

void answer(const std::string& line) { std::cout << line << std::endl; }

int runProxy(const char* desktop) {
    dropFileCapabilities();
    auto choice = velmo::chooseDesktopProxy(desktop);
    const std::vector<std::string> bypass{"localhost", "127.0.0.1", "*.local", "<local>"};
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto blank = line.find(' ');
        const std::string command = line.substr(0, blank);
        const std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (command == "note") {
            answer(choice.note);
        } else if (command == "set") {
            auto s = choice.settings->set(argument, bypass);
            answer(s ? "ok" : "error: " + s.error());
        } else if (command == "clear") {
            auto s = choice.settings->clear();
            answer(s ? "ok" : "error: " + s.error());
        } else if (command == "points-at") {
            auto r = choice.settings->pointsAt(argument);
            answer(!r ? "error: " + r.error() : *r ? "true" : "false");
        } else if (command == "capture") {
            auto r = choice.settings->capture(argument);
            answer(!r ? "error: " + r.error() : "captured " + *r);
        } else if (command == "restore") {
            auto s = choice.settings->restore(argument);
            answer(s ? "ok" : "error: " + s.error());
        } else if (command == "quit") {
            return 0;
        } else {
            answer("error: unknown command " + command);
        }
    }
    return 0;
}

void onSignal(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface, const gchar* member,
              GVariant* parameters, gpointer) {
    gchar* args = g_variant_print(parameters, TRUE);
    answer(std::string("signal ") + path + " " + interface + " " + member + " " + args);
    g_free(args);
}

int runListener(const char* interface) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        answer(std::string("error: ") + error->message);
        g_error_free(error);
        return 1;
    }
    g_dbus_connection_signal_subscribe(bus, nullptr, interface, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                       onSignal, nullptr, nullptr);
    // The bus handles messages in order: once this answers, the match rule is in place.
    GVariant* id =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!id) {
        answer(std::string("error: ") + error->message);
        g_error_free(error);
        return 1;
    }
    g_variant_unref(id);
    answer("ready");
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);  // until the test ends the process or the bus goes
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "proxy" && argc > 2) return runProxy(argv[2]);
    if (mode == "listen" && argc > 2) return runListener(argv[2]);
    std::fprintf(stderr, "usage: %s proxy <desktop> | listen <interface>\n", argv[0]);
    return 2;
}
