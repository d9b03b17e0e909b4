#pragma once
// The engine supervisor: runs the connect sequence (engine file, configuration, engine start,
// readiness on 127.0.0.1:2080, system proxy), watches a running engine and cleans up when it
// ends, runs the disconnect sequence and a watchdog for connects that hang, and serves
// "/api/connect" and "/api/disconnect". Everything the user learns goes through ConnectionState.
//
// Connect sequences are serialised by tickets. Starting one claims the next ticket under
// `mutex_`; a claim is refused while another sequence holds the current ticket, unless it is a
// take-over ("/api/connect" after 35 s of connecting, or from "error" or "disconnected", where a
// sequence that still holds its ticket has already been given up), which supersedes the old one.
// A disconnect supersedes a running sequence the same way. A sequence starts its engine and
// publishes every outcome (error text, registration, proxy, "connected") only while its ticket
// is current, checked under `mutex_` together with the act, and a superseded sequence kills the
// engine it started and ends quietly. So at most one engine runs at any time, and two close
// connect requests, or a request and a reconnect timer, start one engine.
//
// Lock order: `filesMutex_`, then `mutex_`, then the tunnel check's lock, then the connection
// state's lock; never the other way round. `mutex_` is held only for short updates, the
// engine's start (a process creation, which does not wait for the engine), the registry writes
// that publish a ready engine and the start of its tunnel check; never across waiting,
// sleeping, probes or process waits.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "tunnel/connection_state.h"
#include "common/app_dir.h"
#include "common/clock.h"
#include "common/controller_key.h"
#include "common/result.h"
#include "platform/platform.h"
#include "tunnel/config_cache.h"
#include "tunnel/engine_image.h"
#include "tunnel/inbound_hold.h"
#include "tunnel/system_proxy.h"
#include "tunnel/tunnel_check.h"
#include "common/task_group.h"

namespace velmo::tunnel {

// Why a connection ended, as the supervisor tells it.
enum class EndReason {
    StoppedByItself,  // the engine ended without this client ending it
    EndedByClient,    // this client ended the engine: a new connect, the watchdog, a quit
    Disconnected,     // the disconnect sequence ended the connection
};

// What a connection's life means to the rest of the client (the session record, the traffic
// meter, the public-IP lookup), told as events; each listener answers them in its own way.
class ConnectionEvents {
public:
    virtual ~ConnectionEvents() = default;
    // A connect sequence begins.
    virtual void connecting() = 0;
    // An engine is ready and the system proxy points at it.
    virtual void connected() = 0;
    // The connection (or the remains of one) is over; the proxy is about to be cleared.
    virtual void ended(EndReason reason) = 0;
    // The disconnect sequence is done: no engine, proxy cleared, status "disconnected".
    virtual void disconnected() = 0;
    // The user asked for the tunnel to stop (a disconnect or a quit): no reconnect may follow
    // until the next connect begins.
    virtual void userStop() = 0;
    virtual bool userStopped() = 0;
};

// The engine's Clash-compatible API, which the traffic meter reads.
inline constexpr const char* kControllerAddress = "127.0.0.1:9091";

struct SupervisorTimings {
    std::chrono::milliseconds pollInterval{300};        // between readiness probes
    std::chrono::milliseconds probeLimit{200};          // one readiness probe
    std::chrono::milliseconds settle{2000};             // port open until the engine counts as ready
    std::chrono::milliseconds readinessDeadline{25000}; // engine start until the port must be open
    std::chrono::milliseconds takeOverAfter{35000};     // "/api/connect" may replace a connect this old
    std::chrono::milliseconds watchdogTick{5000};
    std::chrono::milliseconds watchdogLimit{40000};     // a connect this old is ended by the watchdog
};

// The engine configuration for a connect; a failure puts its kind into the argument.
using ConfigSource = std::function<Result<VpnConfig>(ErrorKind& kindOnFailure)>;

// The error texts the user sees.
namespace engine_text {
inline constexpr const char* kAppDir = "cannot create app dir: ";
inline constexpr const char* kConfig = "конфиг: ";
inline constexpr const char* kWriteEngine = "write sing-box: ";
inline constexpr const char* kStaleConfig = "устаревший конфиг — перезапустите приложение";
inline constexpr const char* kWriteConfig = "write config: ";
inline constexpr const char* kStartFailed = "start failed: ";
inline constexpr const char* kExited = "sing-box exited: ";
inline constexpr const char* kEndedAfterStart = "sing-box завершился после старта";
inline constexpr const char* kPortTimeout = "порт 2080 не открылся за 25с.";
inline constexpr const char* kStoppedUnexpectedly = "sing-box остановился неожиданно";
inline constexpr const char* kWatchdog = "таймаут 40с — sing-box не запустился.";
inline constexpr const char* kNoLog = "(no log)";
// "порт 127.0.0.1:2080 занят другой программой: nginx (pid 812). Закройте её и подключитесь снова."
inline constexpr const char* kPortBusy = " занят другой программой";
inline constexpr const char* kPortBusyHint = ". Закройте её и подключитесь снова.";
}  // namespace engine_text

// What a connect request comes to.
enum class ConnectAnswer {
    Accepted,          // a connect sequence was started
    AlreadyConnected,  // connected, or a connect is under way
    NotStarted,        // the task could not be started (the client is shutting down)
    Quitting,          // the client is quitting
};

class Supervisor {
public:
    // Every wait and every time it reads is of `clock`'s monotonic time.
    Supervisor(Platform& platform, ConnectionState& state, AppDir& appDir, SystemProxy& proxy, ConnectionEvents& events,
               ConfigSource fetchConfig, EngineImage image, TaskGroup& tasks, Clock& clock,
               SupervisorTimings timings = {});
    ~Supervisor();  // kills engines still running, so their exit watchers end

    // The reconnect policy's entry point, called as the waiter's last step after an unexpected
    // end. Set once while wiring, before any connect.
    void setReconnectHandler(std::function<void()> scheduleReconnect);
    // Reads the kill switch. With it on, an engine that stops by itself leaves the system proxy
    // at its inbound, so the user's traffic fails instead of leaving unprotected, until a
    // connection is ready again or the user disconnects (or quits). Set once while wiring.
    void setKillSwitch(std::function<bool()> killSwitchOn);
    // Checks that traffic goes through each engine that becomes ready, until it ends. Set once
    // while wiring; without one the status carries no `tunnel`.
    void setTunnelCheck(TunnelCheck* check);
    // Each connect makes a new key for the engine's control API, writes it into the engine's
    // configuration and puts it here for the API's other users. Set once while wiring; without
    // one the API has no key.
    void setControllerKey(ControllerKey* key);
    // While the kill switch keeps the internet blocked, the client holds the engine's inbound
    // port itself (see inbound_hold.h). Set once while wiring.
    void setInboundHold(InboundHold* hold);
    // 32 hexadecimal digits from the system's random source; empty when it failed.
    static std::string makeControllerSecret();

    // The whole connect sequence in the calling task. Does nothing when another connect
    // sequence is running (see the class comment). `stop` cuts its waits short at shutdown.
    void startVPN(std::stop_token stop = {});
    // The disconnect sequence. It also ends a connect sequence that is still running.
    void stopVPN();
    // The quit's stop of the tunnel: from here on every connect is refused (the process is
    // about to end, and an engine started now would outlive it), then as stopVPN.
    void stopForQuit();
    // Takes the registered engine away, kills it and waits until it has exited.
    void killSingbox();
    // True when a TCP connection to "host:port" is made within the probe limit (200 ms).
    bool tcpOpen(const std::string& address) const;
    // The last 500 bytes of the file, or "(no log)".
    static std::string tailLog(const std::filesystem::path& path);
    // Ticks until `stop`; call startWatchdog() to run it as a task.
    void connectWatchdog(std::stop_token stop);
    void startWatchdog();

    // The user's connect: claims the connect sequence and starts it on a task, unless a
    // connection is up or being made (a connect that has hung past the take-over time is
    // replaced) or the client is quitting.
    ConnectAnswer requestConnect();
    // The user's disconnect: ends the connection or the connect sequence, on a task.
    void requestDisconnect();

    // At start-up, before any connect: ends engines that an earlier run left behind (a client
    // killed from outside leaves its engine running on the inbound port). Only processes that
    // run this client's engine file (in its app data directory) are ended.
    void killStaleEngines();

    // For tests: whether a connect sequence currently holds the ticket.
    bool connectRunning() const;
    // Kills every engine still running, so exit watchers and waiters end; for shutdown, before
    // the task group is joined.
    void shutdown();

    std::filesystem::path enginePath() const { return appDir_.file("sing-box.exe"); }

private:
    struct EngineRun;
    struct Attempt;
    struct Failure;
    using Ticket = std::uint64_t;
    // What a step of the connect sequence comes to: nullopt to go on, else the end of the
    // sequence (a failure to report, or a quiet end when superseded or stopped).
    using Step = std::optional<Failure>;

    // The one way to a ticket. The user's connect (`user`) is refused while connected or while
    // a young connect runs, and supersedes any other sequence; any other claim (start-up
    // auto-connect, reconnect timer) is refused while a sequence runs. Both are refused while
    // quitting. The claim shows "connecting" at once.
    struct Claim {
        std::optional<Ticket> ticket;
        ConnectAnswer answer = ConnectAnswer::Accepted;
    };
    Claim claim(bool user);
    void release(Ticket ticket);
    // Runs `publish` under mutex_ if `ticket` is still current; false when superseded.
    bool ifCurrent(Ticket ticket, const std::function<void()>& publish);
    void runConnect(Ticket ticket, std::stop_token stop);
    // The connect sequence, step by step (each below).
    void connectSteps(Ticket ticket, std::stop_token stop);
    Step beginSteps(Attempt& a);
    Step fetchConfiguration(Attempt& a);
    Step writeFiles(Attempt& a);
    void engineSteps(Attempt& a);
    SpawnOptions engineOptions(const Attempt& a) const;
    void awaitLeavingEngines();
    Step checkPorts();
    Step spawnEngine(Attempt& a);
    Step watchExit(Attempt& a);
    Step awaitReady(Attempt& a);
    Step publishReady(Attempt& a);
    void fail(Ticket ticket, ErrorKind kind, const std::string& text);
    void waiter(std::shared_ptr<EngineRun> run);
    // The disconnect sequence; ends the running connect sequence only if it holds `ticket`
    // (one that began after the disconnect was asked for is left alone).
    void stopSequence(std::optional<Ticket> ticket);
    void kill(const std::shared_ptr<EngineRun>& run);
    void holdInbound();

    Platform& platform_;
    std::function<bool()> killSwitchOn_;
    TunnelCheck* tunnelCheck_ = nullptr;
    ControllerKey* controllerKey_ = nullptr;
    InboundHold* inboundHold_ = nullptr;
    ConnectionState& state_;
    AppDir& appDir_;
    SystemProxy& proxy_;
    ConnectionEvents& events_;
    const ConfigSource fetchConfig_;
    const EngineImage image_;
    TaskGroup& tasks_;
    Clock& clock_;
    const SupervisorTimings timings_;
    std::function<void()> scheduleReconnect_;

    // Held while a sequence checks its ticket and writes the engine file, the configuration and
    // the log, so that two sequences never write them at the same time. Taken before `mutex_`.
    std::mutex filesMutex_;
    mutable std::mutex mutex_;  // guards the fields below
    Ticket current_ = 0;        // ticket of the newest connect sequence (or disconnect)
    bool running_ = false;      // the sequence holding `current_` has not ended yet
    bool quitting_ = false;     // set once by stopForQuit: no connect from then on
    std::shared_ptr<EngineRun> pending_;                  // started by that sequence, not registered yet
    std::map<int, std::shared_ptr<EngineRun>> engines_;  // every started engine that has not exited, by pid
    std::map<int, std::shared_ptr<EngineRun>> ready_;    // engines that became ready, until their waiter ends
};

}  // namespace velmo::tunnel
