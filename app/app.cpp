#include "app/app.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace velmo {

using namespace std::chrono_literals;

namespace {
constexpr const char* kFatalCaption = "VELMO — Ошибка запуска";
constexpr const char* kNoPortText =
    "Не удалось занять ни один порт 12345-12360.\nЗакройте другие приложения и попробуйте снова.";
}  // namespace

std::filesystem::path App::appDirFor(Platform& platform) {
    std::filesystem::path base = platform.appDataBase();
    if (base.empty()) base = platform.tempDir();
    return base / "velmo-vpn";
}

App::App(Platform& platform, Endpoints endpoints)
    : platform_(platform),
      endpoints_(std::move(endpoints)),
      appDir_(appDirFor(platform)),
      log_(platform.tempDir() / "vmvpn-debug.log"),
      http_(makeCurlHttpClient(Transport::Ordinary)),
      settings_(appDir_, platform),
      identity_(appDir_),
      tokens_(appDir_),
      service_(endpoints_, identity_, tokens_, *http_),
      updates_(endpoints_, *http_),
      clock_(makeSystemClock()),
      directHttp_(makeCurlHttpClient(Transport::Direct)),
      traffic_(*directHttp_, *clock_),
      sessions_(appDir_, *clock_, traffic_),
      ip_(*directHttp_, endpoints_),
      configCache_(appDir_, settings_, service_,
                   tunnel::ConfigConstants{tunnel::makeDomainResolver(), endpoints_.connectivityCheckUrl}),
      proxy_(platform),
      tunnelHooks_(sessions_, traffic_, ip_),
      supervisor_(platform, state_, appDir_, proxy_, tunnelHooks_, [this] { return configCache_.fetchVPNConfig(); },
                  tunnel::EngineImage::fromBuild(), tunnelTasks_),
      reconnect_(state_, tunnelHooks_, [this] { return settings_.get().killSwitch; },
                 [this](std::stop_token stop) { supervisor_.startVPN(stop); }, tunnelTasks_),
      instance_(platform, appDir_, *http_),
      routeContext_{platform_, appDir_, endpoints_, settings_, state_, service_, updates_,
                    /*openUI=*/[] {},  // the app window is not there yet: nothing to show
                    /*requestQuit=*/[this] { requestQuit(0); },
                    traffic_, sessions_, ip_, supervisor_} {
    supervisor_.setReconnectHandler([this] { reconnect_.scheduleReconnect(); });
}

App::~App() {
    // Engines first, so their exit watchers and waiters end; then every tunnel task.
    supervisor_.shutdown();
    tunnelTasks_.stopAndJoin();
}

int App::run() {
    log_.write("starting v" VELMO_VERSION);
    platform_.removeDownloadMark();
    (void)appDir_.ensure();
    if (instance_.isSecondInstance()) {
        log_.write("second instance — shutting down old");
        instance_.signalRunningInstance();
        std::this_thread::sleep_for(1500ms);
        instance_.killStaleProcesses();
        instance_.claimMutex();
        log_.write("took over from old instance");
    } else {
        instance_.killStaleProcesses();
        log_.write("stale processes killed");
    }
    log_.write("first instance — initialising");
    settings_.load();
    proxy_.clearStaleProxy();  // an earlier run that ended without cleaning up
    supervisor_.killStaleEngines();
    ip_.refreshIPAsync();  // first public-IP lookup, in the background
    startHTTPServer();
    log_.write("HTTP server started on " + server_->address());
    supervisor_.startWatchdog();

    std::unique_lock lock(quitMutex_);
    quitCv_.wait(lock, [this] { return exitCode_.has_value(); });
    lock.unlock();
    supervisor_.stopVPN();  // stop the tunnel: engine ended, proxy cleared, session recorded
    lock.lock();
    return *exitCode_;
}

void App::requestQuit(int exitCode) {
    {
        std::lock_guard lock(quitMutex_);
        if (!exitCode_) exitCode_ = exitCode;
    }
    quitCv_.notify_all();
}

void App::startHTTPServer() {
    server_ = std::make_unique<api::ApiServer>(api::buildRoutes(routeContext_));
    auto address = server_->bind(kFirstPort, kLastPort, [this](int port, const std::string& why) {
        log_.write("port " + std::to_string(port) + " busy: " + why);
    });
    if (!address) fatalDialog(kNoPortText);
    instance_.savePort(*address);
    log_.write("HTTP listening on " + *address);
    server_->start();
}

void App::fatalDialog(const std::string& text) {
    platform_.showErrorBox(kFatalCaption, text);
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace velmo
