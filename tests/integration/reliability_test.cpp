// The supervisor under the conditions that used to break it: a service that hangs past the
// watchdog, a quit that stops the tunnel, a disk so slow that an engine's clean-up comes after
// the next connect, links left in the app data directory. Real platform layer, engine double.

#include "tests/doubles/supervisor_rig.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmo::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::processAlive;

// The rig's connect and disconnect routes, by their status codes.
class Reliability : public testing::SupervisorRig {
protected:
    int post(bool connect) { return SupervisorRig::post(connect).status; }
};

// The watchdog gave up on a connect that hangs in the service; the user's next click must not
// be swallowed by the hanging sequence that still holds its ticket.
// On the manual clock, with the watchdog's production tick and limit.
TEST_F(Reliability, ConnectAfterTheWatchdogSupersedesTheHangingSequence) {
    makeOnManualClock();
    hangNextFetch = true;
    supervisor->startWatchdog();
    ASSERT_EQ(post(true), 202);
    ASSERT_TRUE(eventually([&] { return hangingFetches() == 1; }));
    ASSERT_TRUE(manual.awaitWaiters(1));  // the watchdog's tick; the connect hangs in the service
    manual.advance(45s);  // its next tick comes past the limit
    ASSERT_TRUE(eventually([&] { return state.getState() == ConnectionStatus::Error; }));
    ASSERT_EQ(state.report().error.rfind("таймаут 40с — sing-box не запустился.", 0), 0u) << state.report().error;
    ASSERT_EQ(hangingFetches(), 1);

    EXPECT_EQ(post(true), 202);
    drive([&] { return state.getState() == ConnectionStatus::Connected; }, 0, /*waiters=*/2);
    ASSERT_EQ(state.getState(), ConnectionStatus::Connected) << state.report().error;
    // The old sequence comes back from the service late and writes or starts nothing.
    ASSERT_TRUE(eventually([&] { return !supervisor->connectRunning(); }));
    const int withTheOldSequence = tasks.running();
    releaseService();
    ASSERT_TRUE(eventually([&] { return hangingFetches() == 0 && tasks.running() == withTheOldSequence - 1; }));
    EXPECT_EQ(state.getState(), ConnectionStatus::Connected);
    EXPECT_EQ(startedPids().size(), 1u);
    EXPECT_EQ(state.engine()->pid, startedPids()[0]);
}

// The quit sequence stops the tunnel the way a disconnect does: no reconnect follows.
TEST_F(Reliability, StopForQuitSchedulesNoReconnect) {
    makeOnManualClock();
    startDriven();
    ASSERT_EQ(state.getState(), ConnectionStatus::Connected) << state.report().error;
    const int pid = state.engine()->pid;
    supervisor->stopVPN();  // as the quit sequence calls it, without a disconnect request first
    ASSERT_TRUE(eventually([&] { return !processAlive(pid); }));
    ASSERT_TRUE(tasks.waitIdle(10s));
    EXPECT_TRUE(events.userStopped());
    EXPECT_EQ(reconnects, 0);
    EXPECT_EQ(state.getState(), ConnectionStatus::Disconnected);
    EXPECT_EQ(state.report().error, "");
}

// Disconnect, then connect at once while the disk makes the old engine's clean-up crawl: the
// engine this client ended is not reported as an unexpected stop, and the new connection stays.
TEST_F(Reliability, AnEngineEndedByADisconnectIsNeverAnUnexpectedStop) {
    make();
    supervisor->startVPN();
    ASSERT_EQ(state.getState(), ConnectionStatus::Connected) << state.report().error;
    const int first = state.engine()->pid;
    events.slowCleanUp = 1500ms;
    ASSERT_EQ(post(false), 202);
    ASSERT_TRUE(eventually([&] { return state.getState() == ConnectionStatus::Disconnected && !processAlive(first); }));
    ASSERT_EQ(post(true), 202);
    ASSERT_TRUE(eventually([&] { return state.getState() == ConnectionStatus::Connected; })) << state.report().error;
    ASSERT_TRUE(eventually([&] { return !supervisor->connectRunning(); }));
    std::this_thread::sleep_for(2s);  // the old engine's waiter has long finished by now
    EXPECT_EQ(state.getState(), ConnectionStatus::Connected) << state.report().error;
    EXPECT_EQ(state.report().error.find("неожиданно"), std::string::npos) << state.report().error;
    EXPECT_EQ(reconnects, 0);
    EXPECT_EQ(makeRegistryFile(tmp / "registry.json")->readString(kInternetSettingsKey, "ProxyServer").value(),
              "http=127.0.0.1:2080;https=127.0.0.1:2080;socks=127.0.0.1:2080");
}

// A link left at the engine log's name is replaced: the engine writes its log in the app data
// directory and the file the link pointed at stays as it was.
TEST_F(Reliability, TheEngineLogNeverFollowsALink) {
    makeOnManualClock();
    testing::TempDir outside;
    ASSERT_TRUE(writeFileAtomic(outside / "victim", "untouched"));
    ASSERT_TRUE(appDir.ensure());
    fs::create_symlink(outside / "victim", appDir.engineLog());
    startDriven();
    ASSERT_EQ(state.getState(), ConnectionStatus::Connected) << state.report().error;
    EXPECT_EQ(readFile(outside / "victim").value(), "untouched");
    EXPECT_EQ(fs::symlink_status(appDir.engineLog()).type(), fs::file_type::regular);
    EXPECT_TRUE(eventually([&] {
        auto log = readFile(appDir.engineLog());
        return log && !log->empty();
    }));
}

// At start-up only engines this client started are ended: another program's sing-box of the
// same name keeps running.
TEST_F(Reliability, StaleEngineCleanUpEndsOnlyThisClientsEngines) {
    make();
    testing::TempDir other;
    ASSERT_TRUE(appDir.ensure());
    fs::copy_file("/bin/sleep", other / "sing-box.exe");
    fs::copy_file("/bin/sleep", supervisor->enginePath());
    SpawnOptions options;
    options.args = {"30"};
    options.program = other / "sing-box.exe";
    auto theirs = platform->spawnProcess(options);
    options.program = supervisor->enginePath();
    auto ours = platform->spawnProcess(options);
    ASSERT_TRUE(theirs && ours);
    // The client replaces its engine file on every connect: a leftover runs a file since replaced.
    ASSERT_TRUE(writeFileAtomic(supervisor->enginePath(), "newer engine", 0755));
    // Both are in the snapshot under the engine's name. Other engines may be there too: those of
    // tests running beside this one, or of a client the developer is running.
    ASSERT_TRUE(eventually([&] {
        auto list = platform->snapshotProcesses();
        auto listed = [&](int pid) {
            return std::any_of(list->begin(), list->end(), [pid](const ProcessEntry& p) {
                return p.pid == pid && p.imageName == "sing-box.exe";
            });
        };
        return list && listed(theirs->pid) && listed(ours->pid);
    }));
    supervisor->killStaleEngines();
    EXPECT_EQ(platform->waitProcess(*ours), 128 + SIGKILL);
    EXPECT_TRUE(processAlive(theirs->pid));
    platform->killProcessTree(*theirs);
    (void)platform->waitProcess(*theirs);
}

// Either engine port held by another program ends the connect at once with a text that names
// the port and the program; no engine is started.
TEST_F(Reliability, ABusyEnginePortIsNamedBeforeTheEngineStarts) {
    make();
    const std::string comm = readFile("/proc/self/comm").value();
    const std::string self = comm.substr(0, comm.size() - 1) + " (pid " + std::to_string(::getpid()) + ")";
    for (int port : {2080, 9091}) {
        int squatter = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << port;
        ASSERT_EQ(::listen(squatter, 16), 0);
        supervisor->startVPN();
        ::close(squatter);
        EXPECT_EQ(state.report().status, ConnectionStatus::Error);
        EXPECT_EQ(state.report().error, "порт 127.0.0.1:" + std::to_string(port) + " занят другой программой: " + self +
                                            ". Закройте её и подключитесь снова.");
        EXPECT_EQ(state.report().kind, ErrorKind::PortBusy);
    }
    EXPECT_TRUE(startedPids().empty());
}

}  // namespace
}  // namespace velmo::tunnel
