#include "app/app.h"

#include "common/files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/name_lookup.h"
#include "platform/net.h"
#include "platform/browser.h"
#include "platform/descriptor_limit.h"

namespace velmo {

using namespace std::chrono_literals;

namespace {
constexpr const char* kFatalCaption = "VELMO — Ошибка запуска";
constexpr const char* kNoBrowserCaption = "VELMO VPN";
// In the app data directory while a connection is to be resumed by the next copy.
constexpr const char* kResumeFile = "resume-connect";
constexpr const char* kNoBrowserText =
    "Окно VELMO VPN открывается в браузере Microsoft Edge, Google Chrome или Chromium, "
    "но ни один из них не найден.\n\n"
    "Установите один из них (например, Google Chrome с google.com/chrome) и нажмите на значок "
    "VELMO VPN в области уведомлений (или выберите в его меню «Открыть»): окно откроется.";
constexpr const char* kNoPortText =
    "Не удалось занять ни один порт 12345-12360.\nЗакройте другие приложения и попробуйте снова.";
constexpr const char* kUnsafeFolderText = "Папка служебных файлов VELMO небезопасна, VELMO не запущен:\n";
constexpr const char* kNoTokenText = "Не удалось создать ключ доступа к окну VELMO.\nПопробуйте запустить VELMO снова.";
}  // namespace

// The start-up log sits where only this user can write; with no such place there is none, and
// run() refuses to start.
static std::filesystem::path startupLogPath(Platform& platform) {
    auto dir = platform.privateDir();
    return dir ? *dir / "vmvpn-debug.log" : std::filesystem::path();
}

std::filesystem::path App::appDirFor(Platform& platform) {
    std::filesystem::path base = platform.appDataBase();
    // Without an application data directory the files go under the temp directory: a base of
    // "/tmp" gives "/tmp/velmo-vpn".
    if (base.empty()) base = platform.tempDir();
    return base / "velmo-vpn";
}

App::App(Platform& platform, Endpoints endpoints, tunnel::EngineImage engine)
    : platform_(platform),
      endpoints_(std::move(endpoints)),
      appDir_(appDirFor(platform)),
      log_(startupLogPath(platform)),
      http_(makeHttpClient(Transport::Ordinary)),
      directHttp_(makeHttpClient(Transport::Direct)),
      clock_(makeSystemClock()),
      state_(*clock_),
      settings_(appDir_, platform),
      identity_(appDir_),
      tokens_(appDir_),
      service_(endpoints_, identity_, tokens_, *http_),
      updates_(endpoints_, *http_),
      traffic_(*directHttp_, *clock_, TrafficMeterOptions{.key = &controllerKey_}),
      sessions_(appDir_, *clock_, traffic_),
      ip_(*directHttp_, endpoints_, {}, [this] { return tunnelRoute(); }),
      configCache_(appDir_, settings_, service_,
                   tunnel::ConfigConstants{tunnel::makeDomainResolver(), endpoints_.connectivityCheckUrl}),
      proxy_(platform, appDir_.file(tunnel::kProxyBeforeFile)),
      tunnelCheck_(*directHttp_, state_,
                   tunnel::TunnelCheckTargets{.checkUrl = endpoints_.connectivityCheckUrl, .key = &controllerKey_}),
      tunnelTelemetry_(sessions_, traffic_, ip_),
      supervisor_(
          platform, state_, appDir_, proxy_, tunnelTelemetry_,
          [this](ErrorKind& kind) { return configCache_.fetchVPNConfig(&kind); }, std::move(engine), tunnelTasks_,
          *clock_),
      reconnect_(
          state_, tunnelTelemetry_, [this] { return settings_.get().killSwitch; },
          [this](std::stop_token stop) { supervisor_.startVPN(stop); }, tunnelTasks_, *clock_),
      instance_(platform, appDir_, *directHttp_),
      probes_(*directHttp_, endpoints_, tcpConnect, *clock_),
      diagnostics_(
          DiagnosticsTargets::from(endpoints_), *directHttp_, state_,
          [](const std::string& host) { return resolveHost(host).status(); }, *clock_, DiagnosticsLimits{},
          ServerPing{.chosenHost = [this] { return chosenServerHost(); },
                     .ping = [this](const std::string& host) { return probes_.serverPing(host); }}),
      launchCodes_(*clock_),
      routeContext_{platform_, appDir_, endpoints_, settings_, state_, service_, updates_,
                    /*openUI=*/[this] { window_.openUI(); },
                    /*requestQuit=*/[this] { requestQuit(); },
                    /*windowClosing=*/[this] { closeGrace_.closeSignalled(); },
                    /*pageActive=*/[this] { closeGrace_.pageActive(); },
                    /*redeemLaunchCode=*/
                    [this](std::string_view code) {
                        return launchCodes_.redeem(code) && apiToken_ ? apiToken_->hex() : std::string();
                    },
                    traffic_, sessions_, ip_, supervisor_, probes_, diagnostics_,
                    /*handOver=*/[this] { handOver(); },
                    /*unsetProxyAddress=*/
                    platform_.systemProxy().reachesTheDesktop() ? std::string() : std::string(tunnel::kEngineAddress)},
      stopVPN_([this] { supervisor_.stopForQuit(); }),
      connectVPN_([this] { supervisor_.startVPN(); }),
      tray_(makeTray()),
      window_(platform_, appDir_,
              AppWindow::Hooks{
                  .browsers = [] { return findBrowsers(); },
                  .listenAddress = [this] { return server_->address(); },
                  .launchCode = [this] { return launchCodes_.issue(); },
                  .closeToTray = [this] { return settings_.get().closeToTray; },
                  .requestQuit = [this] { requestQuit(); },
                  .killTree = [this](int pid) { killTree(platform_, pid); },
                  .noBrowser = [this] { tellNoBrowser(); },
              }),
      quit_(QuitSequence::Steps{
                .stopVPN = [this] { stopVPN_(); },
                .closeUIWindow = [this] { window_.closeUIWindow(); },
                .endWebViewHosts = [this] { killByName(platform_, webViewHostImageName()); },
                .cleanEdgeJunk = [this] { window_.cleanEdgeJunk(); },
                .quitTray = [this] { tray_->quit(); },
                .exitProcess = [](int code) { exitProcess(code); },
            },
            *clock_),
      trayMenu_(*tray_,
                TrayMenu::Hooks{
                    .settings = [this] { return settings_.get(); },
                    .status = [this] { return state_.getState(); },
                    .openUI = [this] { window_.openUI(); },
                    .requestQuit = [this] { requestQuit(); },
                    .connect = [this] { connectVPN_(); },
                    .exitProcess = [](int code) { exitProcess(code); },
                    .resumeConnection = [this] { return resumeConnection_; },
                },
                *clock_),
      closeGrace_(*clock_, [this] { onWindowClosing(); }) {
    supervisor_.setReconnectHandler([this] { reconnect_.scheduleReconnect(); });
    probes_.setServicesRoute([this] { return tunnelRoute(); });
    supervisor_.setKillSwitch([this] { return settings_.get().killSwitch; });
    supervisor_.setTunnelCheck(&tunnelCheck_);
    supervisor_.setControllerKey(&controllerKey_);
    supervisor_.setInboundHold(&inboundHold_);
}

std::string App::tunnelRoute() const {
    return state_.getState() == ConnectionStatus::Connected ? "http://" + std::string(tunnel::kEngineAddress)
                                                            : std::string();
}

std::string App::chosenServerHost() const {
    std::string host = settings_.get().selectedServerHost;
    return host.empty() ? endpoints_.fallbackServerHost : host;
}

App::~App() {
    // Engines first, so their exit watchers and waiters end; then every tunnel task.
    supervisor_.shutdown();
    // tunnelTasks_ is declared before supervisor_ and reconnect_, so on its own it would be
    // destroyed after them. Joining here ends the tasks while the members they use still exist.
    tunnelTasks_.stopAndJoin();
}

int App::run() {
    // What another user could have put in our way: the start-up log's folder, the log itself
    // and the single-instance lock. Refused with the cause, before anything is written.
    if (auto dir = platform_.privateDir(); !dir) fatalDialog(kUnsafeFolderText + dir.error());
    if (Status log = checkOwnRegularFile(log_.path()); !log) fatalDialog(kUnsafeFolderText + log.error());
    if (Status lock = platform_.checkNamedMutex(kInstanceMutexName); !lock)
        fatalDialog(kUnsafeFolderText + lock.error());
    log_.write("starting v" VELMO_VERSION);
    descriptorLimit_ = raiseDescriptorLimit();
    platform_.removeDownloadMark();
    (void)appDir_.ensure();
    if (instance_.isSecondInstance()) {
        // A second launch of the same version while the first answers (a double click in the
        // Start menu) brings the first one's window up and leaves its connection alone.
        if (instance_.showRunningInstance()) {
            log_.write("second instance — showed the running copy's window");
            return 0;
        }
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
    // A copy that handed over while connected left a mark: this one connects again.
    {
        std::error_code ec;
        resumeConnection_ = std::filesystem::remove(appDir_.file(kResumeFile), ec);
        if (resumeConnection_) log_.write("connecting again as the copy before was");
    }
    // "Run with Windows" as the page shows it is what happens at the next log-in.
    if (Status synced = settings_.syncRunAtStartup(); !synced) log_.write("login item not updated: " + synced.error());
    if (const std::string note = platform_.startupNote(); !note.empty()) log_.write(note);
    proxy_.clearStaleProxy();  // an earlier run that ended without cleaning up
    supervisor_.killStaleEngines();
    if (const int windows = window_.endStaleWindows(); windows > 0)
        log_.write("ended " + std::to_string(windows) + " browser processes of an earlier window");
    ip_.refreshIPAsync();  // first public-IP lookup, in the background
    // After the take-over, which read the old copy's token to ask it to quit.
    makeApiToken();
    startHTTPServer();
    log_.write("HTTP server started on " + server_->address());
    // Last of the start: a copy started later, a script or a test that finds the file finds the
    // API serving and the start-up log written.
    instance_.savePort(server_->address());
    supervisor_.startWatchdog();

    // The end of the desktop session runs the quit sequence like any orderly end.
    sessionEnd_ = watchSessionEnd([this] { requestQuit(); });
    trayMenu_.run();
    return 0;
}

void App::requestQuit() { quit_.requestQuit(); }

void App::handOver() {
    // The copy that comes next (an upgrade, a newer copy) connects again where this one was
    // connected; the mark holds nothing but that.
    const ConnectionStatus word = state_.getState();
    if (word == ConnectionStatus::Connected || word == ConnectionStatus::Connecting) {
        (void)appDir_.ensure();
        if (Status marked = writeFileAtomic(appDir_.file(kResumeFile), "1\n", 0644); !marked)
            log_.write("resume mark not written: " + marked.error());
    }
    requestQuit();
}

void App::onWindowClosing() {
    windowCloseTasks_.spawn([this](std::stop_token) {
        if (settings_.get().closeToTray)
            window_.closeUIWindow();
        else
            requestQuit();
    });
}

void App::tellNoBrowser() {
#ifndef _WIN32
    // Without a desktop there is no window to miss: the page address is in the start-up log.
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!x11 || !*x11) && (!wayland || !*wayland)) return;
#endif
    // Every launch that found no browser is in the log; the box is shown one at a time, on a
    // thread of its own: it waits for the user, and neither the window's launch nor the quit
    // sequence may wait with it. The platform outlives every such thread (the process ends
    // with _Exit).
    log_.write("no browser for the app window");
    if (noBrowserShown_.exchange(true)) return;
    std::thread([this] {
        platform_.showErrorBox(kNoBrowserCaption, kNoBrowserText);
        noBrowserShown_.store(false);
    }).detach();
}

void App::exitProcess(int code) {
    // std::_Exit runs no destructors or atexit handlers and need not flush C streams, so they are
    // flushed here. Worker threads are not joined.
    std::fflush(nullptr);
    std::_Exit(code);
}

void App::makeApiToken() {
    auto token = api::ApiToken::generate();
    // fatalDialog does not return, so `token` holds a value from here on.
    if (!token) fatalDialog(kNoTokenText);
    apiToken_ = std::move(*token);
    // Without the file the window still gets the token; only the user's tools and a later copy
    // (which then ends this one by name) go without.
    if (auto saved = apiToken_->save(appDir_); !saved) log_.write("api-token not saved: " + saved.error());
}

void App::startHTTPServer() {
    api::ServerLimits limits;
    // Connections stay well under the descriptor limit: the engine, its log, the HTTP client and
    // the window need theirs too.
    if (descriptorLimit_ > 0) {
        limits.maxConnections = std::clamp(descriptorLimit_ / 2, 64u, limits.maxConnections);
        limits.maxUnproven = std::min(limits.maxUnproven, limits.maxConnections / 2);
        limits.maxUnprovenPerAddress = std::min(limits.maxUnprovenPerAddress, limits.maxUnproven);
    }
    server_ = std::make_unique<api::ApiServer>(api::buildRoutes(routeContext_), limits, apiToken_);
    auto address = server_->bind(kFirstPort, kLastPort, [this](int port, const std::string& why) {
        log_.write("port " + std::to_string(port) + " busy: " + why);
    });
    if (!address) fatalDialog(kNoPortText);
    log_.write("HTTP listening on " + *address);
    server_->start();
}

// Reached only from the start order, before the tray loop runs, so the quit sequence is not used.
// Exit code 1 tells a failed start from an orderly end, which gives 0.
void App::fatalDialog(const std::string& text) {
    platform_.showErrorBox(kFatalCaption, text);
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace velmo
