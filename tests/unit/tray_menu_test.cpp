/*
 * Runs TrayMenu on a thread of its own and observes it from outside. The tray's state is read from
 * tray.json in a temporary directory, clicks are written to a file there, and the hooks count what
 * the menu asks for. A manual clock drives the auto-connect delay, so its tests advance time
 * instead of sitting it out. Each fixture test ends in the same order: quit the tray, join the
 * loop, then stopAndWait().
 */
#include "app/tray_menu.h"

#include <atomic>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tunnel/connection_state.h"
#include "common/files.h"
#include "common/json.h"
#include "tests/doubles/temp_dir.h"
#include "tests/doubles/eventually.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

class TrayMenuTest : public ::testing::Test {
protected:
    // The hooks capture the fixture and may run on other threads, hence the mutex and the atomic
    // counters.
    TrayMenu::Hooks hooks() {
        return {
            .settings = [this] {
                // The lock is held while the return value is copied out, so the caller gets a
                // consistent snapshot.
                std::lock_guard lock(m);
                return settings;
            },
            .status = [this] {
                std::lock_guard lock(m);
                return status;
            },
            .openUI = [this] { ++opens; },
            .requestQuit = [this] { ++quits; },
            .connect = [this] { ++connects; },
            .exitProcess = [this](int code) { exitCode = code; },
        };
    }

    // Runs the tray loop on a thread of its own, as the start thread would.
    void runTray(TrayMenu& menu) {
        // The thread holds menu by reference, so a test must join loop before its local menu goes
        // away.
        loop = std::jthread([&menu] { menu.run(); });
        ASSERT_TRUE(eventually([&] {
            auto view = readJson(readFile(dir / "tray.json").isOk() ? *readFile(dir / "tray.json") : "");
            return view && (*view)["ready"] == true;
        }));
    }

    void click(const std::string& line) { std::ofstream(dir / "clicks") << line << "\n"; }

    testing::TempDir dir;
    // Declared after dir, whose path its initializer reads.
    std::unique_ptr<Tray> tray = makeTray({dir.path()});
    std::mutex m;  // guards settings and status
    Settings settings;
    ConnectionStatus status = ConnectionStatus::Disconnected;
    ManualClock clock;
    // exitCode starts at -1 so that an exit with code 0 can be told from no exit at all.
    std::atomic<int> opens{0}, quits{0}, connects{0}, exitCode{-1};
    std::jthread loop;
};

TEST_F(TrayMenuTest, DefaultsOpenTheWindowAndServeClicks) {
    TrayMenu menu(*tray, hooks(), clock);
    runTray(menu);
    // Read without waiting: the window must already have been opened when "ready" shows.
    EXPECT_EQ(opens.load(), 1);
    auto view = *readJson(*readFile(dir / "tray.json"));
    EXPECT_EQ(view["tooltip"], "VELMO VPN");
    ASSERT_EQ(view["items"].size(), 2u);
    EXPECT_EQ(view["items"][0]["title"], "Открыть");
    EXPECT_EQ(view["items"][1]["tooltip"], "Закрыть VPN полностью");
    EXPECT_EQ(view["icon"]["sizes"], JsonMap::parse("[256,128,64,48,32,16]"));

    click("Открыть");
    // Neither an unknown title nor an overlong line may count as a click or keep the later "Выход"
    // from being served.
    click("nothing of ours");
    click(std::string(5000, 'x'));
    click("Выход");
    // Two opens: one at start and one from the click.
    EXPECT_TRUE(eventually([&] { return opens == 2 && quits == 1; }));
    clock.advance(1h);
    // Real time, since a wrong connect would come from another thread and needs a moment to show.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(connects.load(), 0);  // AutoConnect is off
    EXPECT_EQ(clock.waitsBegun(), 0);

    tray->quit();
    // Joining first makes sure run() has returned before exitCode is read.
    loop.join();
    EXPECT_EQ(exitCode.load(), 0);
    menu.stopAndWait();
}

TEST_F(TrayMenuTest, StartMinimizedOpensNothing) {
    settings.startMinimized = true;
    TrayMenu menu(*tray, hooks(), clock);
    runTray(menu);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(opens.load(), 0);
    tray->quit();
    loop.join();
    menu.stopAndWait();
}

// On the manual clock, with the production delay of a second.
TEST_F(TrayMenuTest, AutoConnectStartsOneConnectAfterTheDelay) {
    settings.autoConnect = true;
    TrayMenu menu(*tray, hooks(), clock);
    runTray(menu);
    // Time may move only once the delay is being waited on; an earlier advance would not count
    // towards it.
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(999ms);
    EXPECT_EQ(clock.waiters(), 1);
    EXPECT_EQ(connects.load(), 0);
    clock.advance(1ms);
    EXPECT_TRUE(eventually([&] { return connects == 1; }));
    clock.advance(1h);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(connects.load(), 1);
    tray->quit();
    loop.join();
    menu.stopAndWait();
}

TEST_F(TrayMenuTest, AutoConnectStandsBackWhenTheUserConnectedFirst) {
    settings.autoConnect = true;
    TrayMenu menu(*tray, hooks(), clock);
    runTray(menu);
    ASSERT_TRUE(clock.awaitWaiters(1));
    {
        // The status hook may read this from another thread at the same moment.
        std::lock_guard lock(m);
        status = ConnectionStatus::Connecting;
    }
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return clock.waiters() == 0; }));  // the delay is over
    // The end of the wait comes before the decision to connect, so that decision gets time to go
    // wrong.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(connects.load(), 0);
    tray->quit();
    loop.join();
    menu.stopAndWait();
}

TEST_F(TrayMenuTest, AutoConnectNeedsDisconnectedAtReadyToo) {
    settings.autoConnect = true;
    status = ConnectionStatus::Connected;
    TrayMenu menu(*tray, hooks(), clock);
    runTray(menu);
    clock.advance(1h);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(connects.load(), 0);
    EXPECT_EQ(clock.waitsBegun(), 0);  // no auto-connect was even scheduled
    tray->quit();
    loop.join();
    menu.stopAndWait();
}

// run() is called on the test's own thread, so a forgotten quit would hang here rather than fail.
TEST(PosixTray, QuitBeforeRunEndsTheLoopAtOnce) {
    auto tray = makeTray({});
    tray->quit();
    bool exited = false;
    tray->run({}, [&] { exited = true; });
    EXPECT_TRUE(exited);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(tray->waitClick(stop.get_token()), std::nullopt);
}

}  // namespace
}  // namespace velmo
