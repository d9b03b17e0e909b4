#pragma once
// The supervisor on the bench: the real platform layer in a temporary app data directory (its
// registry in a file), the engine double with scripted faults, a configuration source that can
// fail or hang, listeners that record the events, and a clock that is the machine's or moved by
// hand. The supervisor's integration tests derive their fixtures from it.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include "api/connection_routes.h"
#include "common/clock.h"
#include "common/files.h"
#include "platform/net.h"
#include "platform/registry_settings.h"
#include "tests/doubles/engine_double.h"
#include "tests/doubles/eventually.h"
#include "tests/doubles/processes.h"
#include "tests/doubles/temp_dir.h"
#include "tunnel/supervisor.h"

namespace velmo::testing {

// The telemetry's side of the supervisor: records each event by name. `slowCleanUp` makes the
// end of a connection take that long, as it does when the disk is busy.
class RecordingEvents : public tunnel::ConnectionEvents {
public:
    void connecting() override {
        add("connecting");
        stopped = false;
    }
    void connected() override { add("connected"); }
    void ended(tunnel::EndReason reason) override {
        add(reason == tunnel::EndReason::Disconnected    ? "ended: disconnected"
            : reason == tunnel::EndReason::EndedByClient ? "ended: by client"
                                                         : "ended: by itself");
        std::this_thread::sleep_for(slowCleanUp.load());
    }
    void disconnected() override { add("disconnected"); }
    void userStop() override {
        add("userStop");
        stopped = true;
    }
    bool userStopped() override { return stopped; }

    int count(const std::string& name) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(calls_.begin(), calls_.end(), name));
    }
    // Every end, whatever its reason.
    int ends() { return count("ended: disconnected") + count("ended: by client") + count("ended: by itself"); }

    std::atomic<bool> stopped{false};
    std::atomic<std::chrono::milliseconds> slowCleanUp{std::chrono::milliseconds(0)};

private:
    void add(const std::string& name) {
        std::lock_guard lock(mutex_);
        calls_.push_back(name);
    }
    std::mutex mutex_;  // guards calls_
    std::vector<std::string> calls_;
};

// The rig's clock: the machine's, or the manual one once a test asks for it.
class RigClock final : public Clock {
public:
    explicit RigClock(Clock& to) : to_(&to) {}
    void use(Clock& to) { to_ = &to; }  // before anything reads the clock
    MonotonicTime monotonicNow() const override { return to_->monotonicNow(); }
    LocalTime localNow() const override { return to_->localNow(); }
    bool waitFor(std::chrono::nanoseconds duration, std::stop_token stop) override { return to_->waitFor(duration, stop); }

private:
    Clock* to_;
};

class SupervisorRig : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VELMO_ENGINE_FAULT_FILE", faultFile.c_str(), 1);
        ::setenv("VELMO_ENGINE_STARTS_FILE", startsFile.c_str(), 1);
        config = readFile(std::filesystem::path(VELMO_SOURCE_DIR) / "tests/golden/config/hq_with_server.json").value();
    }
    void TearDown() override {
        releaseService();
        if (supervisor) supervisor->shutdown();
        tasks.stopAndJoin();
        supervisor.reset();
        for (int pid : startedPids()) {
            if (processAlive(pid)) ADD_FAILURE() << "engine " << pid << " still running";
            ::kill(pid, SIGKILL);
        }
        ::unsetenv("VELMO_ENGINE_FAULT_FILE");
        ::unsetenv("VELMO_ENGINE_STARTS_FILE");
    }

    // A supervisor on the machine's clock, or on `manual` with `onManualClock`.
    void make(tunnel::SupervisorTimings timings = {},
              tunnel::EngineImage image = tunnel::EngineImage::fromProgram(testing::kEngineDouble), bool onManualClock = false) {
        timings_ = timings;
        clock.use(onManualClock ? static_cast<Clock&>(manual) : *systemClock);
        supervisor = std::make_unique<tunnel::Supervisor>(
            *platform, state, appDir, proxy, events,
            [this](ErrorKind& kind) -> Result<tunnel::VpnConfig> {
                std::unique_lock lock(serviceMutex);
                if (hangNextFetch) {
                    hangNextFetch = false;
                    ++hanging;
                    serviceCv.wait(lock, [this] { return released; });
                    --hanging;
                }
                if (!configError.empty()) {
                    kind = configKind;
                    return Error{configError};
                }
                return tunnel::VpnConfig{config, "sb15-test"};
            },
            std::move(image), tasks, clock, timings);
        supervisor->setReconnectHandler([this] { ++reconnects; });
    }
    void makeOnManualClock(tunnel::SupervisorTimings timings = {}) {
        make(timings, tunnel::EngineImage::fromProgram(testing::kEngineDouble), true);
    }

    // Runs startVPN on the manual clock (see drive).
    void startDriven() {
        std::atomic<bool> done{false};
        const std::size_t before = startedPids().size();
        std::thread connect([&] {
            supervisor->startVPN();
            done = true;
        });
        drive([&] { return done.load(); }, before);
        connect.join();
    }

    // Moves the manual clock on until `finished`: whenever a connect sequence waits and the
    // engine it waits for (one started after the first `enginesBefore`) has opened its port or
    // has exited. So no real time is spent on the poll interval or the settle time, and the
    // readiness deadline never runs out on a machine that is slow to start the engine.
    // `waiters`: how many threads wait on the clock while the sequence does (the watchdog too).
    void drive(const std::function<bool()>& finished, std::size_t enginesBefore, int waiters = 1) {
        // Only once a new engine has started: until then the port may be the client's own hold.
        auto portOpen = [&] {
            return startedPids().size() > enginesBefore &&
                   tcpConnect("127.0.0.1", 2080, std::chrono::milliseconds(200)).isOk();
        };
        auto exited = [&] {
            const auto pids = startedPids();
            return pids.size() > enginesBefore && !processAlive(pids.back());
        };
        // Moves the clock on by `by`, then lets every woken thread run on to its next wait (or
        // the sequence to its end) before anything else, so that a wait is never moved past
        // twice: a deadline would run out unseen.
        auto advance = [&](std::chrono::milliseconds by) {
            const long long begun = manual.waitsBegun();
            manual.advance(by);
            (void)eventually([&] {
                return finished() || (manual.waitsBegun() > begun && manual.waiters() >= waiters);
            });
        };
        while (!finished()) {
            if (!manual.awaitWaiters(waiters, std::chrono::milliseconds(20))) continue;
            if (!portOpen() && exited()) {
                // Its exit watcher puts the signal a moment after the process has gone: one
                // poll at a time, with real time between them.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                advance(timings_.pollInterval);
                continue;
            }
            if (!eventually([&] { return finished() || portOpen() || exited(); })) {
                ADD_FAILURE() << "the engine neither opened its port nor exited";
                while (!finished()) {  // on to the readiness deadline, so the sequence ends
                    manual.advance(timings_.pollInterval);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            if (!finished()) advance(std::max(timings_.pollInterval, timings_.settle));
        }
    }

    // One fault list per engine start, in order.
    void faults(const std::vector<std::string>& lines) {
        std::ofstream out(faultFile, std::ios::trunc);
        for (const auto& l : lines) out << l << "\n";
    }
    std::vector<int> startedPids() {
        std::vector<int> pids;
        std::ifstream in(startsFile);
        for (int pid; in >> pid;) pids.push_back(pid);
        return pids;
    }
    void releaseService() {
        {
            std::lock_guard lock(serviceMutex);
            released = true;
        }
        serviceCv.notify_all();
    }
    int hangingFetches() {
        std::lock_guard lock(serviceMutex);
        return hanging;
    }
    std::optional<std::string> proxyServer() {
        return makeRegistryFile(tmp / "registry.json")->readString(kInternetSettingsKey, "ProxyServer").value();
    }
    api::Response post(bool connect) {
        api::Request req;
        req.method = "POST";
        api::Response res;
        if (connect) api::handleConnect(req, res, *supervisor);
        else api::handleDisconnect(req, res, *supervisor);
        return res;
    }
    std::string logPath() const { return appDir.engineLog().string(); }

    TempDir tmp;
    std::filesystem::path faultFile = tmp / "faults.txt";
    std::filesystem::path startsFile = tmp / "starts.txt";
    AppDir appDir{tmp / "velmo-vpn"};
    std::unique_ptr<Platform> platform = makePosixPlatform(PosixPlatformOptions{tmp / "registry.json"});
    std::unique_ptr<Clock> systemClock = makeSystemClock();
    ManualClock manual;
    RigClock clock{*systemClock};
    ConnectionState state{clock};
    tunnel::SystemProxy proxy{*platform};
    RecordingEvents events;
    TaskGroup tasks;
    std::string config;
    std::string configError;  // when set, the configuration source fails with it
    ErrorKind configKind = ErrorKind::ServiceNoConfig;
    std::mutex serviceMutex;  // guards the three below
    std::condition_variable serviceCv;
    bool hangNextFetch = false;
    bool released = false;
    int hanging = 0;
    std::atomic<int> reconnects{0};
    std::unique_ptr<tunnel::Supervisor> supervisor;

private:
    tunnel::SupervisorTimings timings_;
};

}  // namespace velmo::testing
