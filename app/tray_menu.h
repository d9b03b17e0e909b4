#pragma once
// The tray icon's menu and what happens once the tray is ready: the window opens unless the
// user starts minimised, and a connect follows after a second when auto-connect is on.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "settings/settings_store.h"
#include "tunnel/connection_state.h"
#include "common/task_group.h"
#include "platform/tray.h"

namespace velmo {

inline constexpr const char* kTrayTooltip = "VELMO VPN";
inline constexpr const char* kOpenItemTitle = "Открыть";
inline constexpr const char* kOpenItemTooltip = "Показать окно";
inline constexpr const char* kQuitItemTitle = "Выход";
inline constexpr const char* kQuitItemTooltip = "Закрыть VPN полностью";

// The tray icon: an ICO file with six PNG images (256, 128, 64, 48, 32, 16 pixels).
std::string_view trayIcon();

class TrayMenu {
public:
    struct Hooks {
        std::function<Settings()> settings;     // a fresh copy
        std::function<ConnectionStatus()> status;
        std::function<void()> openUI;           // returns at once
        std::function<void()> requestQuit;      // returns at once
        std::function<void()> connect;          // runs the connect sequence on the calling thread
        std::function<void(int code)> exitProcess;
        // True when the copy before handed over while connected: connect as with autoConnect.
        std::function<bool()> resumeConnection = {};
    };

    // The auto-connect's delay is waited on `clock`.
    TrayMenu(Tray& tray, Hooks hooks, Clock& clock, std::chrono::milliseconds autoConnectDelay = std::chrono::seconds(1));
    TrayMenu(const TrayMenu&) = delete;
    TrayMenu& operator=(const TrayMenu&) = delete;

    // Runs the tray loop on the calling thread (the start thread) with the two callbacks below.
    void run();
    // Icon, tooltip and menu; the click listener; the window unless minimised; auto-connect.
    void onTrayReady();
    // The tray loop has ended: the process ends at once with code 0.
    void onTrayExit();

    // Waits until the auto-connect task has finished and stops the click listener (tests).
    void stopAndWait();

private:
    void listen(std::stop_token stop, int openItem, int quitItem);
    void autoConnect(std::stop_token stop);

    Tray& tray_;
    const Hooks hooks_;
    Clock& clock_;
    const std::chrono::milliseconds autoConnectDelay_;
    std::unique_ptr<TaskGroup> tasks_ = std::make_unique<TaskGroup>();  // the click listener and the auto-connect task
};

}  // namespace velmo
