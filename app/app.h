#pragma once
// The composition root: owns one of every subsystem, wires them together and runs the start
// order.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "account/device_identity.h"
#include "account/service_client.h"
#include "account/token_store.h"
#include "account/update_check.h"
#include "api/api_server.h"
#include "api/connection_state.h"
#include "api/routes.h"
#include "api/settings_store.h"
#include "app/single_instance.h"
#include "common/app_dir.h"
#include "common/clock.h"
#include "common/endpoints.h"
#include "common/http_client.h"
#include "common/startup_log.h"
#include "platform/platform.h"
#include "telemetry/ip_tracker.h"
#include "telemetry/session_log.h"
#include "telemetry/traffic_meter.h"
#include "tunnel/config_cache.h"
#include "tunnel/reconnect_policy.h"
#include "tunnel/supervisor.h"
#include "tunnel/system_proxy.h"
#include "tunnel/task_group.h"
#include "tunnel/telemetry_hooks.h"

namespace velmo {

inline constexpr int kFirstPort = 12345;
inline constexpr int kLastPort = 12360;

class App {
public:
    App(Platform& platform, Endpoints endpoints);
    ~App();

    // Runs the start order, then waits until a quit is asked for. Returns the exit code.
    int run();
    // Asks run() to return; callable from any thread.
    void requestQuit(int exitCode = 0);

private:
    static std::filesystem::path appDirFor(Platform& platform);
    [[noreturn]] void fatalDialog(const std::string& text);
    void startHTTPServer();

    Platform& platform_;
    const Endpoints endpoints_;
    AppDir appDir_;
    StartupLog log_;
    std::unique_ptr<HttpClient> http_;
    ConnectionState state_;
    SettingsStore settings_;
    DeviceIdentity identity_;
    TokenStore tokens_;
    ServiceClient service_;
    UpdateChecker updates_;
    std::unique_ptr<Clock> clock_;
    std::unique_ptr<HttpClient> directHttp_;  // never uses a proxy: IP lookups, the traffic stream
    TrafficMeter traffic_;
    SessionLog sessions_;
    IpTracker ip_;
    tunnel::ConfigCache configCache_;
    tunnel::SystemProxy proxy_;
    tunnel::TaskGroup tunnelTasks_;  // connect, disconnect, exit watchers, waiters, reconnect timers, watchdog
    tunnel::TelemetryHooks tunnelHooks_;
    tunnel::Supervisor supervisor_;
    tunnel::ReconnectPolicy reconnect_;
    SingleInstance instance_;
    api::RouteContext routeContext_;
    std::unique_ptr<api::ApiServer> server_;

    std::mutex quitMutex_;  // guards exitCode_
    std::condition_variable quitCv_;
    std::optional<int> exitCode_;
};

}  // namespace velmo
