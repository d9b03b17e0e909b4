#include "app/app.h"

#include "common/files.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/name_lookup.h"
#include "platform/net.h"
#include "platform/browser.h"

namespace velmo {

using namespace std::chrono_literals;

namespace {
constexpr const char* kFatalCaption = "VELMO — Ошибка запуска";
constexpr const char* kNoPortText =
    "Не удалось занять ни один порт 12345-12360.\nЗакройте другие приложения и попробуйте снова.";
constexpr const char* kNoTokenText =
    "Не удалось создать ключ доступа к окну VELMO.\nПопробуйте запустить VELMO снова.";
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
      http_(makeHttpClient(Transport::Ordinary)),
      directHttp_(makeHttpClient(Transport::Direct)),
      settings_(appDir_, platform),
      identity_(appDir_),
      tokens_(appDir_),
      service_(endpoints_, identity_, tokens_, *http_),
      updates_(endpoints_, *http_),
      clock_(makeSystemClock()),
      traffic_(*directHttp_, *clock_),
      sessions_(appDir_, *clock_, traffic_),
      ip_(*directHttp_, endpoints_, {}, [this] { return tunnelRoute(); }),
      configCache_(appDir_, settings_, service_,
                   tunnel::ConfigConstants{tunnel::makeDomainResolver(), endpoints_.connectivityCheckUrl}),
      proxy_(platform),
      tunnelHooks_(sessions_, traffic_, ip_),
      supervisor_(platform, state_, appDir_, proxy_, tunnelHooks_, [this] { return configCache_.fetchVPNConfig(); },
                  tunnel::EngineImage::fromBuild(), tunnelTasks_),
      reconnect_(state_, tunnelHooks_, [this] { return settings_.get().killSwitch; },
                 [this](std::stop_token stop) { supervisor_.startVPN(stop); }, tunnelTasks_),
      instance_(platform, appDir_, *directHttp_),
      probes_(*directHttp_, endpoints_, tcpConnect, *clock_),
      diagnostics_(DiagnosticsTargets::from(endpoints_), *directHttp_, state_,
                   [](const std::string& host) { return resolveHost(host).status(); }, *clock_),
      routeContext_{platform_, appDir_, endpoints_, settings_, state_, service_, updates_,
                    /*openUI=*/[this] { window_.openUI(); },
                    /*requestQuit=*/[this] { requestQuit(); },
                    /*windowClosing=*/[this] { closeGrace_.closeSignalled(); },
                    /*pageActive=*/[this] { closeGrace_.pageActive(); },
                    traffic_, sessions_, ip_, supervisor_, probes_, diagnostics_},
      stopVPN_([this] { supervisor_.stopVPN(); }),
      connectVPN_([this] { supervisor_.startVPN(); }),
      tray_(makeTray()),
      window_(platform_, appDir_,
              AppWindow::Hooks{
                  .browsers = [] { return findBrowsers(); },
                  .listenAddress = [this] { return server_->address(); },
                  .apiToken = [this] { return apiToken_ ? apiToken_->hex() : std::string(); },
                  .closeToTray = [this] { return settings_.get().closeToTray; },
                  .requestQuit = [this] { requestQuit(); },
                  .killTree = [this](int pid) { killTree(platform_, pid); },
              }),
      quit_(QuitSequence::Steps{
          .stopVPN = [this] { stopVPN_(); },
          .closeUIWindow = [this] { window_.closeUIWindow(); },
          .endWebViewHosts = [this] { killByName(platform_, webViewHostImageName()); },
          .cleanEdgeJunk = [this] { window_.cleanEdgeJunk(); },
          .quitTray = [this] { tray_->quit(); },
          .exitProcess = [](int code) { exitProcess(code); },
      }),
      trayMenu_(*tray_, TrayMenu::Hooks{
                            .settings = [this] { return settings_.get(); },
                            .status = [this] { return state_.getState(); },
                            .openUI = [this] { window_.openUI(); },
                            .requestQuit = [this] { requestQuit(); },
                            .connect = [this] { connectVPN_(); },
                            .exitProcess = [](int code) { exitProcess(code); },
                        }),
      closeGrace_(*clock_, [this] { onWindowClosing(); }) {
    supervisor_.setReconnectHandler([this] { reconnect_.scheduleReconnect(); });
    probes_.setServicesRoute([this] { return tunnelRoute(); });
    supervisor_.setKillSwitch([this] { return settings_.get().killSwitch; });
}

std::string App::tunnelRoute() const {
    return state_.getState() == status::kConnected ? "http://" + std::string(tunnel::kEngineAddress) : std::string();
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
    // Saves that a killed run left half done (no copy is saving any more from here on).
    (void)removeLeftoverTempFiles(appDir_.path());
    settings_.load();
    if (const std::string note = platform_.startupNote(); !note.empty()) log_.write(note);
    proxy_.clearStaleProxy();  // an earlier run that ended without cleaning up
    supervisor_.killStaleEngines();
    ip_.refreshIPAsync();  // first public-IP lookup, in the background
    // After the take-over, which read the old copy's token to ask it to quit.
    makeApiToken();
    startHTTPServer();
    log_.write("HTTP server started on " + server_->address());
    supervisor_.startWatchdog();

    // The end of the desktop session runs the quit sequence like any orderly end.
    sessionEnd_ = watchSessionEnd([this] { requestQuit(); });
    trayMenu_.run();
    return 0;
}

void App::requestQuit() { quit_.requestQuit(); }

void App::onWindowClosing() {
    windowCloseTasks_.spawn([this](std::stop_token) {
        if (settings_.get().closeToTray) window_.closeUIWindow();
        else requestQuit();
    });
}

void App::exitProcess(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

void App::makeApiToken() {
    auto token = api::ApiToken::generate();
    if (!token) fatalDialog(kNoTokenText);
    apiToken_ = std::move(*token);
    // Without the file the window still gets the token; only the user's tools and a later copy
    // (which then ends this one by name) go without.
    if (auto saved = apiToken_->save(appDir_); !saved) log_.write("api-token not saved: " + saved.error());
}

void App::startHTTPServer() {
    server_ = std::make_unique<api::ApiServer>(api::buildRoutes(routeContext_), api::ServerLimits{}, apiToken_);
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
