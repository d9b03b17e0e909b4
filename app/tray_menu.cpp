#include "app/tray_menu.h"

#include "tunnel/connection_state.h"

#include <condition_variable>
#include <mutex>

namespace velmo {

extern const std::string_view trayIconData;  // app/tray_icon.ico, embedded at build time

std::string_view trayIcon() { return trayIconData; }

TrayMenu::TrayMenu(Tray& tray, Hooks hooks, Clock& clock, std::chrono::milliseconds autoConnectDelay)
    : tray_(tray), hooks_(std::move(hooks)), clock_(clock), autoConnectDelay_(autoConnectDelay) {}

void TrayMenu::run() {
    tray_.run([this] { onTrayReady(); }, [this] { onTrayExit(); });
}

void TrayMenu::onTrayReady() {
    tray_.setIcon(trayIcon());
    tray_.setTooltip(kTrayTooltip);
    const int openItem = tray_.addMenuItem(kOpenItemTitle, kOpenItemTooltip);
    const int quitItem = tray_.addMenuItem(kQuitItemTitle, kQuitItemTooltip);
    tasks_->spawn([this, openItem, quitItem](std::stop_token stop) { listen(stop, openItem, quitItem); });

    if (!hooks_.settings().startMinimized) hooks_.openUI();

    const bool resume = hooks_.resumeConnection && hooks_.resumeConnection();
    if ((hooks_.settings().autoConnect || resume) && hooks_.status() == ConnectionStatus::Disconnected)
        tasks_->spawn([this](std::stop_token stop) { autoConnect(stop); });
}

// A quit sequence that ends the tray loop also arrives here, so the process may end from this
// callback before the sequence makes its own exit call.
void TrayMenu::onTrayExit() { hooks_.exitProcess(0); }

void TrayMenu::listen(std::stop_token stop, int openItem, int quitItem) {
    while (auto item = tray_.waitClick(stop)) {
        if (*item == openItem) hooks_.openUI();
        else if (*item == quitItem) hooks_.requestQuit();
    }
}

void TrayMenu::autoConnect(std::stop_token stop) {
    if (!clock_.waitFor(autoConnectDelay_, stop)) return;
    if (hooks_.status() != ConnectionStatus::Disconnected) return;  // the user connected meanwhile
    hooks_.connect();
}

void TrayMenu::stopAndWait() {
    tasks_.reset();  // asks the tasks to stop and joins them
    // A fresh group keeps tasks_ from staying null, so onTrayReady can spawn again after a stop.
    tasks_ = std::make_unique<TaskGroup>();
}

}  // namespace velmo
