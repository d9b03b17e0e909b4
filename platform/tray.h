#pragma once
// The notification-area icon and its menu.
//
// A tray loop runs on the thread that calls run() (on Windows its message loop is bound to
// that thread) until quit() is called from any thread. Menu clicks are queued and handed out
// by waitClick(), so a listener thread of the caller's serves them.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace velmo {

class Tray {
public:
    virtual ~Tray() = default;

    // Runs the tray loop on the calling thread. `onReady` is called once the icon exists,
    // `onExit` when the loop has ended; run() returns after `onExit` returns.
    virtual void run(const std::function<void()>& onReady, const std::function<void()>& onExit) = 0;
    // Ends the loop; callable from any thread, also before run() (the loop then ends at once).
    virtual void quit() = 0;

    // The icon, as the bytes of an ICO file.
    virtual void setIcon(std::string_view icoBytes) = 0;
    virtual void setTooltip(const std::string& text) = 0;
    // Adds an item at the end of the menu; returns its id (0, 1, ... in the order added).
    virtual int addMenuItem(const std::string& title, const std::string& tooltip) = 0;

    // Waits for the next click on any item and returns the item's id; nullopt once `stop` is
    // requested.
    virtual std::optional<int> waitClick(std::stop_token stop) = 0;
};

// Where the platform's tray is made. On Windows it is the notification-area icon and the
// options are not used. On POSIX it is a StatusNotifierItem on the session bus, which runs as a
// headless loop while there is no bus or no StatusNotifierWatcher on it; when `controlDir` is not
// empty it is the test hook instead, a headless loop without an icon: the tray writes its icon,
// tooltip and menu to "tray.json" there each time they change, and reads clicks from the FIFO
// "clicks" there, one item title per line. fromEnvironment() takes the directory from
// VELMO_TRAY_DIR (POSIX only).
struct TrayOptions {
    std::filesystem::path controlDir;
    static TrayOptions fromEnvironment();
};
std::unique_ptr<Tray> makeTray(TrayOptions options = TrayOptions::fromEnvironment());

}  // namespace velmo
