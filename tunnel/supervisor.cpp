#include "tunnel/supervisor.h"

#include <condition_variable>
#include <cstdlib>
#include <vector>

#include "common/files.h"
#include "common/log_text.h"
#include "platform/net.h"
#include "platform/random.h"
#include "common/utf8_text.h"

namespace velmo::tunnel {

namespace fs = std::filesystem;

// One started engine, shared by its connect sequence, its exit watcher and its waiter.
struct Supervisor::EngineRun {
    ChildProcess child;

    // The exit signal: room for one result, put once by the exit watcher, which never blocks.
    // The result is the wait's error text, or nullopt for a clean exit.
    void put(std::optional<std::string> result) {
        {
            std::lock_guard lock(mutex);
            exited = true;
            if (!outcome) outcome = std::move(result);
        }
        changed.notify_all();
    }
    // Looks at the signal without waiting.
    std::optional<std::optional<std::string>> peek() {
        std::lock_guard lock(mutex);
        return outcome;
    }
    std::optional<std::string> wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return outcome.has_value(); });
        return *outcome;
    }
    void markWaiterDone() {
        {
            std::lock_guard lock(mutex);
            waiterDone = true;
        }
        changed.notify_all();
    }
    void waitWaiterDone() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return waiterDone; });
    }

    std::mutex mutex;  // guards the fields below
    std::condition_variable changed;
    std::optional<std::optional<std::string>> outcome;
    bool exited = false;
    bool waiterDone = false;
    bool takenAway = false;      // killSingbox ended it: a new connect (or the watchdog) owns the status
    bool endedByClient = false;  // this client killed it: never an unexpected stop
    std::uint64_t ticket = 0;    // the connect sequence that started it
};

// A failed or quiet end of a connect sequence: kind None ends it quietly (superseded, stopped).
struct Supervisor::Failure {
    ErrorKind kind = ErrorKind::None;
    std::string text;
};

// What one connect sequence carries from step to step.
struct Supervisor::Attempt {
    Ticket ticket = 0;
    std::stop_token stop;
    VpnConfig config;
    fs::path enginePath;
    fs::path configPath;
    fs::path logPath;
    bool logOpen = false;
    std::shared_ptr<EngineRun> run;
};

Supervisor::Supervisor(Platform& platform, ConnectionState& state, AppDir& appDir, SystemProxy& proxy,
                       ConnectionEvents& events, ConfigSource fetchConfig, EngineImage image, TaskGroup& tasks,
                       Clock& clock, SupervisorTimings timings)
    : platform_(platform),
      state_(state),
      appDir_(appDir),
      proxy_(proxy),
      events_(events),
      fetchConfig_(std::move(fetchConfig)),
      image_(std::move(image)),
      tasks_(tasks),
      clock_(clock),
      timings_(timings) {}

Supervisor::~Supervisor() { shutdown(); }

void Supervisor::shutdown() {
    std::map<int, std::shared_ptr<EngineRun>> all;
    {
        std::lock_guard lock(mutex_);
        ++current_;  // ends any connect sequence quietly
        running_ = false;
        pending_.reset();
        all = engines_;
    }
    for (auto& [pid, run] : all) kill(run);
}

void Supervisor::setReconnectHandler(std::function<void()> scheduleReconnect) {
    scheduleReconnect_ = std::move(scheduleReconnect);
}

void Supervisor::setKillSwitch(std::function<bool()> killSwitchOn) { killSwitchOn_ = std::move(killSwitchOn); }

void Supervisor::setTunnelCheck(TunnelCheck* check) { tunnelCheck_ = check; }

void Supervisor::setControllerKey(ControllerKey* key) { controllerKey_ = key; }

void Supervisor::setInboundHold(InboundHold* hold) { inboundHold_ = hold; }

void Supervisor::holdInbound() {
    if (!inboundHold_) return;
    // A program that took the port in the moment since the engine ended is not ours to end;
    // the block still stands (the proxy fails closed at it) and the page says so.
    (void)inboundHold_->hold();
}

std::string Supervisor::makeControllerSecret() { return systemRandomHex(16); }

bool Supervisor::connectRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

// ------------------------------------------------------------------ tickets

Supervisor::Claim Supervisor::claim(bool user) {
    // The status is read and the ticket claimed in one hold of `mutex_`, and the claim shows
    // "connecting" at once, so a second request that comes at the same moment finds it.
    Claim claimed;
    bool takeOver = false;
    std::shared_ptr<EngineRun> superseded;
    {
        std::lock_guard lock(mutex_);
        if (quitting_) return {std::nullopt, ConnectAnswer::Quitting};
        if (user) {
            const auto guard = state_.guard();
            if (guard.status == ConnectionStatus::Connected) return {std::nullopt, ConnectAnswer::AlreadyConnected};
            if (guard.status == ConnectionStatus::Connecting) {
                takeOver = guard.connectStart && clock_.monotonicNow() - *guard.connectStart > timings_.takeOverAfter;
                if (!takeOver) return {std::nullopt, ConnectAnswer::AlreadyConnected};
            }
            // From "error" or "disconnected" the user's connect supersedes a sequence that
            // still holds its ticket (one the watchdog gave up on while it hangs in a slow
            // service), as a take-over does.
        } else if (running_) {
            return {std::nullopt, ConnectAnswer::AlreadyConnected};
        }
        claimed.ticket = ++current_;
        running_ = true;
        state_.beginConnect();
        superseded = std::exchange(pending_, nullptr);
    }
    if (superseded) {
        kill(superseded);
        (void)superseded->wait();  // its file may now be replaced
    }
    if (takeOver) killSingbox();
    return claimed;
}

void Supervisor::release(Ticket ticket) {
    std::lock_guard lock(mutex_);
    if (current_ != ticket) return;
    running_ = false;
    pending_.reset();
}

bool Supervisor::ifCurrent(Ticket ticket, const std::function<void()>& publish) {
    std::lock_guard lock(mutex_);
    if (current_ != ticket) return false;
    publish();
    return true;
}

void Supervisor::fail(Ticket ticket, ErrorKind kind, const std::string& text) {
    ifCurrent(ticket, [&] { state_.setErr(ConnectionStatus::Error, kind, text); });
}

// ------------------------------------------------------------------ processes

void Supervisor::kill(const std::shared_ptr<EngineRun>& run) {
    std::lock_guard lock(run->mutex);
    if (run->exited) return;
    run->endedByClient = true;
    platform_.killProcessTree(run->child);
}

void Supervisor::killSingbox() {
    auto engine = state_.takeEngine();
    if (!engine) return;
    std::shared_ptr<EngineRun> run;
    {
        std::lock_guard lock(mutex_);
        if (auto it = ready_.find(engine->pid); it != ready_.end()) run = it->second;
    }
    if (!run) return;  // its waiter has already finished: the process is gone
    {
        std::lock_guard lock(run->mutex);
        run->takenAway = true;
    }
    kill(run);
    (void)run->wait();
    run->waitWaiterDone();
}

void Supervisor::killStaleEngines() {
    auto processes = platform_.snapshotProcesses();
    if (!processes) return;
    // Only engines this client started: their program is the engine file in its own app data
    // directory. Another program's sing-box of the same name is left alone.
    std::error_code ec;
    const fs::path ours = fs::weakly_canonical(enginePath(), ec);
    if (ec || ours.empty()) return;
    const std::string image = pathToUtf8(enginePath().filename());
    for (const auto& p : *processes) {
        if (p.pid == platform_.currentProcessId() || p.imageName != image || p.imagePath.empty()) continue;
        std::error_code pathError;
        const fs::path theirs = fs::weakly_canonical(p.imagePath, pathError);
        if (!pathError && theirs == ours) (void)platform_.terminateProcess(p.pid);
    }
}

bool Supervisor::tcpOpen(const std::string& address) const {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    int port = 0;
    for (char c : address.substr(colon + 1)) {
        if (c < '0' || c > '9' || port > 65535) return false;
        port = port * 10 + (c - '0');
    }
    return tcpConnect(address.substr(0, colon), port, timings_.probeLimit).isOk();
}

std::string Supervisor::tailLog(const fs::path& path) {
    auto tail = readFileTail(path, 500);
    return tail ? withoutTerminalEscapes(*tail) : std::string(engine_text::kNoLog);
}

// ------------------------------------------------------------------ connect

void Supervisor::startVPN(std::stop_token stop) {
    const auto claimed = claim(/*user=*/false);
    if (!claimed.ticket) return;  // another connect sequence is running, or the client quits
    runConnect(*claimed.ticket, stop);
}

void Supervisor::runConnect(Ticket ticket, std::stop_token stop) {
    connectSteps(ticket, stop);
    release(ticket);
}

void Supervisor::connectSteps(Ticket ticket, std::stop_token stop) {
    Attempt a{.ticket = ticket, .stop = stop};
    Step end = beginSteps(a);
    if (!end) end = fetchConfiguration(a);
    if (!end) end = writeFiles(a);
    if (!end) return engineSteps(a);
    if (end->kind != ErrorKind::None) fail(ticket, end->kind, end->text);
}

// From the engine's ports to a ready engine. While the block held the inbound, the client
// itself sat on its port: it lets go now that an engine is about to take it, and takes it back
// if this connect ends without one. Only while this sequence is current: a newer one has let go
// of the port for its own engine.
void Supervisor::engineSteps(Attempt& a) {
    awaitLeavingEngines();
    if (inboundHold_) inboundHold_->release();
    Step end = checkPorts();
    if (!end) end = spawnEngine(a);
    if (!end) end = watchExit(a);
    if (!end) end = awaitReady(a);
    if (!end) end = publishReady(a);
    if (end && end->kind != ErrorKind::None) fail(a.ticket, end->kind, end->text);
    if (state_.blocked()) (void)ifCurrent(a.ticket, [this] { holdInbound(); });
}

// The old engine goes, the proxy is left alone only while the kill switch blocks, and the
// status shows a connect that starts now.
Supervisor::Step Supervisor::beginSteps(Attempt& a) {
    events_.connecting();
    killSingbox();
    // While the kill switch holds the internet blocked, the proxy stays at the inbound through
    // the whole connect: nothing leaves unprotected, whatever the outcome.
    if (!state_.blocked()) proxy_.clearProxy();
    if (!ifCurrent(a.ticket, [this] { state_.beginConnect(); })) return Failure{};
    return std::nullopt;
}

// The app data directory and the configuration, with a control API key of this connect's own.
Supervisor::Step Supervisor::fetchConfiguration(Attempt& a) {
    using namespace engine_text;
    if (auto made = appDir_.ensure(); !made) return Failure{ErrorKind::WriteFailed, kAppDir + made.error()};
    ErrorKind configKind = ErrorKind::ServiceNoConfig;
    auto config = fetchConfig_(configKind);
    if (!config) return Failure{configKind, kConfig + config.error()};
    a.config = std::move(*config);
    if (controllerKey_) {
        const std::string secret = makeControllerSecret();
        if (secret.empty())
            return Failure{ErrorKind::WriteFailed, std::string(kWriteConfig) + "no random source for the control API key"};
        auto keyed = withControllerSecret(a.config.bytes, secret);
        if (!keyed)
            return Failure{ErrorKind::WriteFailed, std::string(kWriteConfig) + "the configuration has no control API entry"};
        a.config.bytes = std::move(*keyed);
        controllerKey_->set(secret);
    }
    return std::nullopt;
}

// The engine file, the configuration, its version and a fresh log.
Supervisor::Step Supervisor::writeFiles(Attempt& a) {
    using namespace engine_text;
    a.enginePath = enginePath();
    a.configPath = appDir_.file("config.json");
    a.logPath = appDir_.engineLog();
    // A superseded sequence writes nothing: the files belong to the one that replaced it.
    // The check and the writes are one turn under `filesMutex_`, so a sequence that is
    // superseded after its check finishes writing before the newer one starts: the newer
    // one's files are the ones left in place.
    std::lock_guard files(filesMutex_);
    if (!ifCurrent(a.ticket, [] {})) return Failure{};
    bool missing = false;
    if (auto written = image_.writeTo(a.enginePath, &missing); !written)
        return Failure{missing ? ErrorKind::EngineMissing : ErrorKind::WriteFailed, kWriteEngine + written.error()};

    if (!configHasDomainResolver(a.config.bytes)) {
        std::error_code ignored;
        fs::remove(a.configPath, ignored);
        return Failure{ErrorKind::ConfigStale, kStaleConfig};
    }
    // It holds the user id, the Hysteria2 passwords and the control API key: the owner's alone.
    if (auto written = writeFileAtomic(a.configPath, a.config.bytes, kSecretFileMode); !written)
        return Failure{ErrorKind::WriteFailed, kWriteConfig + written.error()};
    // Only the cache's stamp: without it the next connect builds the configuration again.
    (void)writeFileAtomic(appDir_.file("config.version"), a.config.stamp, kPrivateFileMode);

    // A fresh empty log, put in place like any replaced file: a link left at its name is
    // replaced, so the engine's output never lands outside the app data directory.
    // It starts with what the client left out of the configuration, so the log says why.
    std::string notes;
    for (const std::string& note : a.config.notes) notes += note + "\n";
    a.logOpen = writeFileAtomic(a.logPath, notes, kPrivateFileMode).isOk();
    return std::nullopt;
}

// The engine's command line and environment.
SpawnOptions Supervisor::engineOptions(const Attempt& a) const {
    SpawnOptions options;
    options.program = a.enginePath;
    // The engine colours its log for a terminal unless told not to; vpn.log is read by people
    // and shown in the page.
    options.args = {"run", "-c", pathToUtf8(a.configPath), "--disable-color"};
    options.workingDir = appDir_.path();
    options.outputFile = a.logOpen ? a.logPath : fs::path();
    // No proxy for the engine itself, whatever the client inherited.
    options.extraEnv = {{"HTTP_PROXY", ""},
                        {"HTTPS_PROXY", ""},
                        {"ALL_PROXY", ""},
                        {"NO_PROXY", "*"},
                        {"ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER", "true"}};
    // The inherited names differ from these only in letter case on systems whose environment
    // is case-sensitive: their values are replaced too.
    for (const char* lower : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}) {
        std::string upper;
        for (const char* c = lower; *c; ++c) upper.push_back(static_cast<char>(*c >= 'a' && *c <= 'z' ? *c - 32 : *c));
        if (environmentText(lower)) options.extraEnv[lower] = options.extraEnv[upper];
    }
    return options;
}

// Engines of earlier sequences still on their way out (a disconnect does not wait for its
// engine) hold the ports until they have gone; none of them may outlive this start.
void Supervisor::awaitLeavingEngines() {
    std::vector<std::shared_ptr<EngineRun>> leaving;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : engines_) leaving.push_back(entry.second);
    }
    for (const auto& old : leaving) {
        kill(old);
        (void)old->wait();
    }
}

// The engine needs both of its ports. Another program on either would make it fail to bind,
// or pass the readiness probe in its place: say so at once, naming the port and, where the
// system tells, the program.
Supervisor::Step Supervisor::checkPorts() {
    using namespace engine_text;
    for (const auto& [address, port] : {std::pair{kEngineAddress, 2080}, std::pair{kControllerAddress, 9091}}) {
        if (!tcpOpen(address)) continue;
        const std::string holder = describePortHolder(port);
        return Failure{ErrorKind::PortBusy, std::string("порт ") + address + kPortBusy +
                                                (holder.empty() ? "" : ": " + holder) + kPortBusyHint};
    }
    return std::nullopt;
}

// The engine starts only while this sequence is current, so a take-over or a disconnect either
// sees it as pending (and kills it) or comes after and stops it from starting.
Supervisor::Step Supervisor::spawnEngine(Attempt& a) {
    const SpawnOptions options = engineOptions(a);
    std::string startError;
    {
        std::lock_guard lock(mutex_);
        if (current_ != a.ticket) return Failure{};
        auto child = platform_.spawnProcess(options);
        if (!child) {
            startError = child.error();
        } else {
            a.run = std::make_shared<EngineRun>();
            a.run->child = *child;
            a.run->ticket = a.ticket;
            pending_ = a.run;
            engines_[child->pid] = a.run;
        }
    }
    if (!a.run) return Failure{ErrorKind::EngineStartFailed, engine_text::kStartFailed + startError};
    return std::nullopt;
}

// The exit watcher: waits for the engine's end, forgets it and puts the exit signal.
Supervisor::Step Supervisor::watchExit(Attempt& a) {
    auto run = a.run;
    const bool watched = tasks_.spawn([this, run](std::stop_token) {
        const int code = platform_.waitProcess(run->child);
        {
            std::lock_guard lock(mutex_);
            engines_.erase(run->child.pid);
        }
        run->put(code == 0 ? std::nullopt : std::optional<std::string>("exit status " + std::to_string(code)));
    });
    if (watched) return std::nullopt;
    // Shutting down.
    kill(run);
    std::lock_guard lock(mutex_);
    engines_.erase(run->child.pid);  // nobody will hear of its end
    return Failure{};
}

// Until the inbound port opens (or the engine exits, or the deadline passes), then the settle
// time, through which the engine has to keep running.
Supervisor::Step Supervisor::awaitReady(Attempt& a) {
    using namespace engine_text;
    const auto deadline = clock_.monotonicNow() + timings_.readinessDeadline;
    while (clock_.monotonicNow() < deadline) {
        if (a.stop.stop_requested()) {
            kill(a.run);
            return Failure{};
        }
        if (auto result = a.run->peek()) {
            return Failure{ErrorKind::EngineRefused, kExited + (*result ? **result : std::string("no error")) +
                                                         " | log: " + pathToUtf8(a.logPath)};
        }
        if (tcpOpen(kEngineAddress)) {
            if (!clock_.waitFor(timings_.settle, a.stop)) {
                kill(a.run);
                return Failure{};
            }
            if (auto result = a.run->peek()) {
                return Failure{ErrorKind::EngineRefused, kEndedAfterStart + (*result ? ": " + **result : std::string()) +
                                                             "\n" + tailLog(a.logPath)};
            }
            return std::nullopt;
        }
        if (!clock_.waitFor(timings_.pollInterval, a.stop)) {
            kill(a.run);
            return Failure{};
        }
    }
    kill(a.run);
    return Failure{ErrorKind::EngineTimeout, std::string(kPortTimeout) + "\n" + tailLog(a.logPath)};
}

// The proxy at the engine, the engine registered, "connected"; then the listeners, the tunnel
// check and the waiter.
Supervisor::Step Supervisor::publishReady(Attempt& a) {
    auto run = a.run;
    Status proxySet;
    const bool ready = ifCurrent(a.ticket, [&] {
        // Connected only once the traffic really goes into the engine.
        if (proxySet = proxy_.setProxy(kEngineAddress); !proxySet) return;
        pending_.reset();
        ready_[run->child.pid] = run;
        state_.setEngine(run->child);
        state_.setBlocked(false);
        state_.setState(ConnectionStatus::Connected);
    });
    if (!ready) {
        kill(run);
        return Failure{};
    }
    if (!proxySet) {
        kill(run);
        if (!state_.blocked()) proxy_.clearProxy();  // whatever part of it was taken
        return Failure{ErrorKind::ProxyUnset, kProxyNotSet + proxySet.error()};
    }
    events_.connected();
    // Only while still current: a disconnect that came meanwhile has already stopped the
    // checks, and must not find them started again after it.
    if (tunnelCheck_) (void)ifCurrent(a.ticket, [&] { tunnelCheck_->start(a.config.bytes); });
    if (!tasks_.spawn([this, run](std::stop_token) { waiter(run); })) {
        kill(run);
        run->markWaiterDone();
    }
    return std::nullopt;
}

void Supervisor::waiter(std::shared_ptr<EngineRun> run) {
    using namespace engine_text;
    const auto result = run->wait();
    const bool registered = state_.clearEngineIf(run->child);
    bool takenAway = false;
    bool endedByClient = false;
    {
        std::lock_guard lock(run->mutex);
        takenAway = run->takenAway;
        endedByClient = run->endedByClient;
    }
    // A disconnect that took the engine away has cleaned up itself; by the time this waiter
    // runs (late, when the disk is slow) a new connection may own the session, the meter and
    // the proxy. killSingbox waits for this waiter, so its clean-up comes before the new
    // connect goes on.
    if (registered || takenAway) {
        if (tunnelCheck_) tunnelCheck_->stop();
        events_.ended(endedByClient ? EndReason::EndedByClient : EndReason::StoppedByItself);
        // With the kill switch on, an unexpected end keeps the proxy at the dead inbound. Only
        // while no connect or disconnect has begun since this engine's own connect: either of
        // those came later and owns the proxy (a disconnect clears it after this).
        bool held = false;
        if (registered && !endedByClient && !events_.userStopped() && killSwitchOn_ && killSwitchOn_()) {
            held = ifCurrent(run->ticket, [this] {
                state_.setBlocked(true);
                holdInbound();
            });
        }
        if (!held) proxy_.clearProxy();
    }
    // Only an engine that ended by itself while it was the registered one speaks for itself:
    // one this client ended (a disconnect, a new connect, the watchdog, a quit) leaves the
    // status to whoever ended it, however late this waiter runs.
    if (registered && !endedByClient) {
        if (events_.userStopped()) {
            state_.setState(ConnectionStatus::Disconnected);
        } else {
            state_.setErr(ConnectionStatus::Error, ErrorKind::EngineStopped, std::string(kStoppedUnexpectedly) + (result ? ": " + *result : std::string()) +
                                              "\nЛог: " + pathToUtf8(appDir_.engineLog()));
            if (scheduleReconnect_) scheduleReconnect_();
        }
    }
    {
        std::lock_guard lock(mutex_);
        ready_.erase(run->child.pid);
    }
    run->markWaiterDone();
}

// ------------------------------------------------------------------ disconnect

void Supervisor::stopVPN() {
    // Every stop of the tunnel is the user's wish (a disconnect, a quit): no reconnect may
    // follow it, not even one whose timer is already waiting.
    events_.userStop();
    stopSequence(std::nullopt);
}

void Supervisor::stopForQuit() {
    {
        std::lock_guard lock(mutex_);
        quitting_ = true;
    }
    stopVPN();
}

void Supervisor::stopSequence(std::optional<Ticket> ticket) {
    std::shared_ptr<EngineRun> superseded;
    {
        // A disconnect also ends a connect sequence that has not finished: its engine (if it
        // started one) is killed and it publishes nothing more.
        std::lock_guard lock(mutex_);
        if (!ticket || *ticket == current_) {
            ++current_;
            running_ = false;
            superseded = std::exchange(pending_, nullptr);
        }
    }
    if (superseded) kill(superseded);

    auto engine = state_.takeEngine();
    if (tunnelCheck_) tunnelCheck_->stop();
    events_.ended(EndReason::Disconnected);
    proxy_.clearProxy();
    state_.setBlocked(false);
    if (inboundHold_) inboundHold_->release();
    if (engine) {
        std::shared_ptr<EngineRun> run;
        {
            std::lock_guard lock(mutex_);
            if (auto it = ready_.find(engine->pid); it != ready_.end()) run = it->second;
        }
        if (run) kill(run);
    }
    state_.setState(ConnectionStatus::Disconnected);
    events_.disconnected();
}

// ------------------------------------------------------------------ watchdog

void Supervisor::connectWatchdog(std::stop_token stop) {
    while (clock_.waitFor(timings_.watchdogTick, stop)) {
        auto guard = state_.guard();
        if (guard.status != ConnectionStatus::Connecting || !guard.connectStart) continue;
        if (clock_.monotonicNow() - *guard.connectStart <= timings_.watchdogLimit) continue;
        killSingbox();
        state_.setErr(ConnectionStatus::Error, ErrorKind::EngineTimeout, std::string(engine_text::kWatchdog) + "\n" + tailLog(appDir_.engineLog()));
    }
}

void Supervisor::startWatchdog() {
    tasks_.spawn([this](std::stop_token stop) { connectWatchdog(stop); });
}

// ------------------------------------------------------------------ the user's requests

ConnectAnswer Supervisor::requestConnect() {
    const auto claimed = claim(/*user=*/true);
    if (!claimed.ticket) return claimed.answer;
    const Ticket t = *claimed.ticket;
    if (!tasks_.spawn([this, t](std::stop_token stop) { runConnect(t, stop); })) {
        release(t);
        return ConnectAnswer::NotStarted;
    }
    return ConnectAnswer::Accepted;
}

void Supervisor::requestDisconnect() {
    events_.userStop();
    Ticket seen = 0;
    {
        std::lock_guard lock(mutex_);
        seen = current_;
    }
    tasks_.spawn([this, seen](std::stop_token) { stopSequence(seen); });
}

}  // namespace velmo::tunnel
