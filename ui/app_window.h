#pragma once
// The app window: the client page shown in a browser started in app mode, with a profile of
// its own in the app data directory ("ui"). This keeps track of the window's process, reacts
// when it ends (stay in the tray, or quit), closes it on request and clears the profile's
// caches and history when the client quits.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/app_dir.h"
#include "common/task_group.h"
#include "platform/platform.h"

namespace velmo {

class AppWindow {
public:
    struct Hooks {
        // The browser programs to try, in order.
        std::function<std::vector<std::filesystem::path>()> browsers;
        // The local control API's listen address, "127.0.0.1:<port>".
        std::function<std::string()> listenAddress;
        // A new one-time launch code (hex), which the page trades for the run's token; the
        // token itself never goes on a command line, which every local user can read.
        std::function<std::string()> launchCode;
        // The CloseToTray setting, read from a fresh copy of the settings.
        std::function<bool()> closeToTray;
        // Starts the quit sequence; returns at once.
        std::function<void()> requestQuit;
        // Ends a process and every process it started, and returns when that is done.
        std::function<void(int pid)> killTree;
        // Tells the user that none of the browsers could be started; returns at once. May be empty.
        std::function<void()> noBrowser;
    };

    AppWindow(Platform& platform, AppDir& appDir, Hooks hooks);
    // Ends a window that is still open and joins every launch and exit watcher.
    ~AppWindow();
    AppWindow(const AppWindow&) = delete;
    AppWindow& operator=(const AppWindow&) = delete;

    // Whether a window is recorded and its end has not been seen yet.
    bool isUIAlive() const;
    // Opens the window in the background unless one is alive, which is brought to the front
    // instead; returns at once.
    void openUI();
    // Launches the window on the calling thread (one launch at a time; a launch that finds a
    // window alive does nothing).
    void runUIWindow();
    // Forgets the current window and ends its process tree; returns when that is done.
    void closeUIWindow();
    // Ends every browser process that uses this client's profile folder (a window that an
    // earlier run left open when it crashed: the browser would hand each new window request
    // to it); returns how many were ended.
    int endStaleWindows();
    // Deletes the profile's caches and history; every failure is ignored.
    void cleanEdgeJunk();

    // The browser profile directory, "ui" in the app data directory.
    std::filesystem::path profileDir() const;
    // The page the window shows, for the listen address `address`, with a launch code in the
    // fragment ("#code=<hex>"): a fragment is never sent in a request, a Referer or a log line,
    // and the page takes it out of its address bar at once and trades it for the token.
    static std::string pageAddress(const std::string& address, const std::string& code);
    // The browser's 29 arguments, in order.
    static std::vector<std::string> browserArguments(const std::string& pageAddress,
                                                     const std::filesystem::path& profileDir);
    // The clean-up lists, inside the profile's "Default" directory.
    static const std::vector<std::string>& junkTrees();  // removed with everything inside
    static const std::vector<std::string>& junkFiles();  // removed as single files

    // Waits until every launch and exit watcher started so far has finished (tests).
    void waitIdle() { tasks_.waitIdle(); }

private:
    struct Window {
        ChildProcess process;
        std::uint64_t serial = 0;  // tells windows apart even if a process id comes back
    };

    void removeOldProfiles();
    // Records `process` as the window unless one is alive; false when it lost that race (the
    // process has then been terminated).
    bool recordWindow(const ChildProcess& process, std::uint64_t& serial);
    void watchExit(ChildProcess process, std::uint64_t serial);

    Platform& platform_;
    AppDir& appDir_;
    const Hooks hooks_;

    std::atomic<std::uint32_t> launching_{0};  // 1 while a launch is under way
    std::atomic<bool> closing_{false};         // set by the destructor: watchers then only reap

    mutable std::mutex windowMutex_;  // the window lock: guards current_ and nextSerial_ only
    std::optional<Window> current_;
    std::uint64_t nextSerial_ = 1;

    TaskGroup tasks_;  // launches and exit watchers; last member, so it is joined first
};

}  // namespace velmo
