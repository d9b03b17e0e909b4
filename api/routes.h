#pragma once
// The route table of the local control API.

#include <functional>
#include <vector>

#include "account/service_client.h"
#include "account/update_check.h"
#include "api/api_server.h"
#include "common/app_dir.h"
#include "common/endpoints.h"
#include "platform/platform.h"
#include "settings/settings_store.h"
#include "telemetry/diagnostics.h"
#include "telemetry/ip_tracker.h"
#include "telemetry/probes.h"
#include "telemetry/session_log.h"
#include "telemetry/traffic_meter.h"
#include "tunnel/connection_state.h"
#include "tunnel/supervisor.h"

namespace velmo::api {

// What the handlers reach; owned by the App.
struct RouteContext {
    Platform& platform;
    AppDir& appDir;
    const Endpoints& endpoints;
    SettingsStore& settings;
    ConnectionState& state;
    ServiceClient& service;
    UpdateChecker& updates;
    std::function<void()> openUI;
    std::function<void()> requestQuit;
    std::function<void()> windowClosing;  // the page's window is being closed (or reloaded)
    std::function<void()> pageActive;     // the page was loaded, or made a request with the token
    // Spends the app window's launch code: the run's token, or empty when the code is refused.
    std::function<std::string(std::string_view code)> redeemLaunchCode;
    TrafficMeter& traffic;
    SessionLog& sessions;
    IpTracker& ip;
    tunnel::Supervisor& supervisor;
    const telemetry::Probes& probes;
    Diagnostics& diagnostics;
    // "/api/shutdown" (the installer's upgrade, a newer copy taking over): the client notes a
    // live connection for the copy that comes next, then quits; empty: it only quits.
    std::function<void()> handOver = {};
    // The engine's address the user must set by hand, for a desktop whose proxy settings the
    // client cannot reach; empty where it sets them itself.
    std::string unsetProxyAddress = {};
};

std::vector<Route> buildRoutes(RouteContext& c);

}  // namespace velmo::api
