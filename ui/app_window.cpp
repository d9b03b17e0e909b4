#include "ui/app_window.h"

#include <algorithm>
#include "common/files.h"
#include "common/utf8_text.h"

namespace velmo {

namespace {
constexpr std::string_view kOldProfilePrefix = "edge-ui-";
}

AppWindow::AppWindow(Platform& platform, AppDir& appDir, Hooks hooks)
    : platform_(platform), appDir_(appDir), hooks_(std::move(hooks)) {}

AppWindow::~AppWindow() {
    // Set before the close: a launch that records earlier is found by closeUIWindow(), and one
    // that comes later is refused by recordWindow(). The other way round, a window could slip in
    // between and the join would wait for the user to close it.
    closing_.store(true);
    closeUIWindow();
    // tasks_ is destroyed next: it joins the launches and the watchers, whose windows have
    // all ended by now.
}

bool AppWindow::isUIAlive() const {
    std::lock_guard lock(windowMutex_);
    return current_.has_value();
}

void AppWindow::openUI() {
    int alive = 0;
    {
        std::lock_guard lock(windowMutex_);
        if (current_) alive = current_->process.pid;
    }
    if (alive != 0) {
        // A window that is open but minimised or behind others comes back to the front.
        if (alive > 0) platform_.raiseWindowsOf(alive);
        return;
    }
    tasks_.spawn([this](std::stop_token) { runUIWindow(); });
}

void AppWindow::runUIWindow() {
    std::uint32_t idle = 0;
    if (!launching_.compare_exchange_strong(idle, 1)) return;  // another launch is under way
    struct ClearFlag {
        std::atomic<std::uint32_t>& flag;
        ~ClearFlag() { flag.store(0); }
    } clearFlag{launching_};

    if (isUIAlive()) return;
    (void)appDir_.ensure();
    std::error_code ec;
    std::filesystem::create_directories(profileDir(), ec);
    removeOldProfiles();

    const auto args = browserArguments(
        pageAddress(hooks_.listenAddress(), hooks_.launchCode ? hooks_.launchCode() : std::string()), profileDir());
    for (const auto& program : hooks_.browsers()) {
        if (!std::filesystem::exists(program, ec)) continue;
        SpawnOptions options;
        options.program = program;
        options.args = args;
        auto started = platform_.spawnProcess(options);
        if (!started) continue;
        std::uint64_t serial = 0;
        if (recordWindow(*started, serial)) {
            tasks_.spawn([this, process = *started, serial](std::stop_token) { watchExit(process, serial); });
        }
        return;
    }
    // No browser could be started: the user is told which is missing and how to get the
    // window, and the client stays in the tray.
    if (hooks_.noBrowser) hooks_.noBrowser();
}

bool AppWindow::recordWindow(const ChildProcess& process, std::uint64_t& serial) {
    {
        std::lock_guard lock(windowMutex_);
        // Checked and recorded under one lock, so two launches can't both register a window and
        // the destructor can't miss one.
        if (!current_ && !closing_.load()) {
            serial = nextSerial_++;
            current_ = Window{process, serial};
            return true;
        }
        // Another launch registered a window meanwhile: this one must not stay.
        platform_.terminateProcess(process.pid);
    }
    platform_.killProcessTree(process);  // whatever it started in the moment it ran
    (void)platform_.waitProcess(process);
    return false;
}

void AppWindow::watchExit(ChildProcess process, std::uint64_t serial) {
    (void)platform_.waitProcess(process);
    {
        std::lock_guard lock(windowMutex_);
        // If window 1 is closed and window 2 recorded before this watcher gets the lock, serial 1
        // does not match 2 and the new record stays.
        if (current_ && current_->serial == serial) current_.reset();
    }
    if (closing_.load()) return;
    if (!hooks_.closeToTray()) hooks_.requestQuit();
}

void AppWindow::closeUIWindow() {
    std::optional<Window> window;
    {
        std::lock_guard lock(windowMutex_);
        // Taking the record out under the lock means a second closer finds nothing to kill, and
        // the slow kill doesn't block isUIAlive() or the exit watcher.
        window.swap(current_);
    }
    if (window && window->process.pid > 0) hooks_.killTree(window->process.pid);
}

int AppWindow::endStaleWindows() {
    auto processes = platform_.snapshotProcesses();
    if (!processes) return 0;
    const std::string argument = "--user-data-dir=" + pathToUtf8(profileDir());
    const int self = platform_.currentProcessId();
    int ended = 0;
    for (const ProcessEntry& p : *processes) {
        if (p.pid == self || p.pid <= 0) continue;
        const auto args = platform_.processArguments(p.pid);
        if (!args || args->size() < 2) continue;
        // The program itself (args[0]) never counts: only an argument naming this profile.
        if (std::find(args->begin() + 1, args->end(), argument) == args->end()) continue;
        if (platform_.terminateProcess(p.pid)) ++ended;
    }
    return ended;
}

void AppWindow::cleanEdgeJunk() {
    // Every folder on the way is checked, not only the entries: when "ui" or "ui/Default" is a
    // link (to the user's own browser profile, say), what it leads to is not ours to delete.
    const std::filesystem::path profile = std::filesystem::path("ui") / "Default";
    for (const auto& name : junkTrees()) removeInside(appDir_.path(), profile / name);
    for (const auto& name : junkFiles()) removeInside(appDir_.path(), profile / name);
}

void AppWindow::removeOldProfiles() {
    std::error_code ec;
    std::filesystem::directory_iterator it(appDir_.path(), ec);
    if (ec) return;
    // Gathered first and deleted after the loop, because changing a directory while iterating over
    // it leaves unspecified what the iterator sees.
    std::vector<std::filesystem::path> old;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = pathToUtf8(it->path().filename());
        // Something must follow the prefix: "edge-ui-7" qualifies, a bare "edge-ui-" does not.
        if (name.size() <= kOldProfilePrefix.size() || !name.starts_with(kOldProfilePrefix)) continue;
        // Only real directories: a link is not an old profile, and its target is never touched.
        std::error_code typeError;
        if (it->symlink_status(typeError).type() == std::filesystem::file_type::directory) old.push_back(it->path());
    }
    for (const auto& dir : old) std::filesystem::remove_all(dir, ec);
}

std::filesystem::path AppWindow::profileDir() const {
    std::error_code ec;
    auto dir = appDir_.file("ui");
    // The browser may run in another working directory, where a relative path would name a
    // different profile; the plain path is the fallback.
    auto full = std::filesystem::absolute(dir, ec);
    return ec ? dir : full;
}

std::string AppWindow::pageAddress(const std::string& address, const std::string& code) {
    std::string page = "http://" + address + "/?app=1";
    if (!code.empty()) page += "#code=" + code;
    return page;
}

std::vector<std::string> AppWindow::browserArguments(const std::string& pageAddress,
                                                     const std::filesystem::path& profileDir) {
    // The separate user data directory keeps the browser from handing the page to an instance
    // already running and exiting at once, which watchExit() would take for a closed window. Going
    // without a proxy keeps the local page independent of the system proxy.
    return {
        "--app=" + pageAddress,
        "--window-size=420,780",
        "--window-position=80,80",
        "--user-data-dir=" + pathToUtf8(profileDir),
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-session-crashed-bubble",
        "--disable-restore-session-state",
        "--disable-features=msEdgeSidebarV2,msEdgeWorkspaces",
        "--no-proxy-server",
        "--disable-sync",
        "--disable-breakpad",
        "--disable-logging",
        "--log-level=3",
        "--disable-component-update",
        "--disable-default-apps",
        "--disable-extensions",
        "--disable-background-networking",
        "--disk-cache-size=1",
        "--media-cache-size=1",
        "--aggressive-cache-discard",
        "--disable-features=msEdgeReadingView,Translate,AutofillAssistant",
        "--disable-translate",
        "--disable-notifications",
        "--disable-save-password-bubble",
        "--disable-offer-store-unmasked-wallet-cards",
        "--disable-permissions-api",
        "--no-pings",
        "--password-store=basic",
    };
}

const std::vector<std::string>& AppWindow::junkTrees() {
    static const std::vector<std::string> names = {
        "Cache",
        "Code Cache",
        "GPUCache",
        "DawnCache",
        "blob_storage",
        "databases",
        "Service Worker",
        "Site Characteristics Database",
        "Extension State",
        "Crashpad",
        "CrashpadMetrics-active.pma",
        "BrowserMetrics",
        "BrowserMetrics-spare.pma",
        "Segmentation Platform",
        "optimization_guide_model_metadata_store",
    };
    return names;
}

const std::vector<std::string>& AppWindow::junkFiles() {
    static const std::vector<std::string> names = {
        "History",
        "History-journal",
        "Cookies",
        "Cookies-journal",
        "Visited Links",
        "Top Sites",
        "Top Sites-journal",
        "Favicons",
        "Favicons-journal",
        "Network Action Predictor",
        "Network Action Predictor-journal",
        "Login Data",
        "Login Data-journal",
        "Web Data",
        "Web Data-journal",
        "Shortcuts",
        "Shortcuts-journal",
    };
    return names;
}

}  // namespace velmo
