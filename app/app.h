#pragma once
// The composition root: owns one of every subsystem, wires them together and runs the start
// order.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "account/device_identity.h"
#include "account/service_client.h"
#include "account/token_store.h"
#include "account/update_check.h"
#include "api/api_server.h"
#include "api/api_token.h"
#include "api/launch_codes.h"
#include "telemetry/probes.h"
#include "tunnel/connection_state.h"
#include "api/routes.h"
#include "settings/settings_store.h"
#include "app/quit_sequence.h"
#include "app/single_instance.h"
#include "app/tray_menu.h"
#include "app/window_close_grace.h"
#include "common/app_dir.h"
#include "common/clock.h"
#include "common/endpoints.h"
#include "common/http_client.h"
#include "common/startup_log.h"
#include "common/task_group.h"
#include "platform/platform.h"
#include "platform/session_end.h"
#include "platform/tray.h"
#include "ui/app_window.h"
#include "telemetry/ip_tracker.h"
#include "telemetry/session_log.h"
#include "telemetry/traffic_meter.h"
#include "tunnel/config_cache.h"
#include "tunnel/reconnect_policy.h"
#include "tunnel/supervisor.h"
#include "tunnel/system_proxy.h"
#include "telemetry/tunnel_telemetry.h"
#include "telemetry/diagnostics.h"

namespace velmo {

inline constexpr int kFirstPort = 12345;
inline constexpr int kLastPort = 12360;

class App {
public:
    // `engine`: the engine program connects run (EngineImage::fromBuild in the client program).
    App(Platform& platform, Endpoints endpoints, tunnel::EngineImage engine);
    ~App();

    // Runs the start order, then the tray loop on the calling thread. The process ends from
    // the quit sequence or the tray's exit; run() returns only if an injected exit returns.
    int run();
    // Starts the quit sequence (once per process); callable from any thread, returns at once.
    void requestQuit();

private:
    static std::filesystem::path appDirFor(Platform& platform);
    [[noreturn]] void fatalDialog(const std::string& text);
    // Makes this run's API token and saves it for the user's tools and a later copy.
    void makeApiToken();
    void startHTTPServer();
    // The page's window closed (no reload followed its signal): close to the tray or quit, on a
    // background thread.
    void onWindowClosing();
    // The proxy for the lookups that should see the tunnel's way out: the engine's inbound while
    // connected (itself, not the system proxy setting, which another program may have changed);
    // empty, for direct, otherwise.
    std::string tunnelRoute() const;
    // The VPN server a connect uses: the user's choice, else the client's built-in server.
    std::string chosenServerHost() const;
    [[noreturn]] static void exitProcess(int code);
    // No browser could show the app window: a message box says which are missing and how to
    // get the window (at most one box at a time); returns at once.
    void tellNoBrowser();
    // "/api/shutdown": notes a live connection for the next copy (which then connects again),
    // then starts the quit sequence.
    void handOver();

    Platform& platform_;
    const Endpoints endpoints_;
    AppDir appDir_;
    StartupLog log_;
    std::atomic<bool> noBrowserShown_{false};
    bool resumeConnection_ = false;  // set before the tray starts, read by it
    std::unique_ptr<HttpClient> http_;
    std::unique_ptr<HttpClient> directHttp_;  // never uses a proxy: take-over, IP lookups, the traffic stream
    std::unique_ptr<Clock> clock_;
    ConnectionState state_;
    SettingsStore settings_;
    DeviceIdentity identity_;
    TokenStore tokens_;
    ServiceClient service_;
    UpdateChecker updates_;
    ControllerKey controllerKey_;  // the engine's control API key of the current connect
    TrafficMeter traffic_;
    SessionLog sessions_;
    IpTracker ip_;
    tunnel::ConfigCache configCache_;
    tunnel::SystemProxy proxy_;
    TaskGroup tunnelTasks_;  // connect, disconnect, exit watchers, waiters, reconnect timers, watchdog
    tunnel::TunnelCheck tunnelCheck_;
    tunnel::InboundHold inboundHold_;  // the engine's port while the kill switch blocks
    tunnel::TunnelTelemetry tunnelTelemetry_;
    tunnel::Supervisor supervisor_;
    tunnel::ReconnectPolicy reconnect_;
    SingleInstance instance_;
    telemetry::Probes probes_;
    Diagnostics diagnostics_;
    api::LaunchCodes launchCodes_;  // the app window's one-time codes for the token
    api::RouteContext routeContext_;
    // Made by the start order before the server starts; read-only afterwards.
    std::optional<api::ApiToken> apiToken_;
    unsigned descriptorLimit_ = 0;  // after raising it at start; 0: none that matters
    std::unique_ptr<api::ApiServer> server_;

    // Tunnel operations the quit sequence and the auto-connect reach.
    std::function<void()> stopVPN_;
    std::function<void()> connectVPN_;
    std::unique_ptr<Tray> tray_;
    AppWindow window_;
    QuitSequence quit_;
    TrayMenu trayMenu_;
    TaskGroup windowCloseTasks_;  // the window-close rule, each on its own thread
    WindowCloseGrace closeGrace_;  // a close signal that a reload follows does nothing
    std::unique_ptr<SessionEndWatcher> sessionEnd_;
};

}  // namespace velmo
