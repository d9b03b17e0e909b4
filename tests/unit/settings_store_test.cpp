/*
 * Runs a real SettingsStore in a temporary directory and checks that the value in memory and the
 * JSON file move together. The fixture builds a new directory, platform and store for each case,
 * so nothing one case writes is seen by another. The cases cover two threads updating at once,
 * loading absent, damaged and partial files, a rule applied at save time, and a save that fails
 * after the settings have changed.
 */
#include "settings/settings_store.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/files.h"
#include "platform/platform.h"
#include "tests/doubles/temp_dir.h"

namespace velmo {
namespace {

class SettingsStoreTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    AppDir appDir{dir / "app"};
    std::unique_ptr<Platform> platform = makePosixPlatform({dir / "registry.json"});
    // Built from appDir and *platform, so it has to stay below both of them.
    SettingsStore store{appDir, *platform};
};

TEST_F(SettingsStoreTest, ConcurrentUpdatesNeverLoseEachOther) {
    // Two kinds of change at the same moment, each touching its own field.
    std::jthread masks([&] {
        for (int i = 0; i < 50; ++i)
            EXPECT_TRUE(store.update([&](Settings& s) { s.selectedMaskId = "m" + std::to_string(i); }));
    });
    std::jthread protocols([&] {
        for (int i = 0; i < 50; ++i)
            EXPECT_TRUE(store.update([&](Settings& s) { s.selectedProtocol = "p" + std::to_string(i); }));
    });
    masks.join();
    protocols.join();
    // Each thread's own updates are ordered, so both fields end at 49 however the threads
    // interleave. An update that wrote back a stale copy of the whole struct would undo the other
    // thread's field.
    EXPECT_EQ(store.get().selectedMaskId, "m49");
    EXPECT_EQ(store.get().selectedProtocol, "p49");
    // The file holds the last completed save.
    auto onDisk = settingsFromJson(*readFile(store.path()));
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(*onDisk, store.get());
}

TEST_F(SettingsStoreTest, LoadReplacesDefaultsOnlyWithAWholeGoodFile) {
    store.load();  // no file: the directory is made, the defaults stay
    EXPECT_EQ(store.get(), Settings{});
    ASSERT_TRUE(std::filesystem::is_directory(appDir.path()));
    for (const char* damaged : {R"({"killSwitch":true,"locale":1})", "null", "[]", "5", R"("x")", "{"}) {
        ASSERT_TRUE(std::ofstream(store.path(), std::ios::trunc) << damaged);
        store.load();
        EXPECT_EQ(store.get(), Settings{}) << damaged;
    }
    // The key matches although its case differs. Fields missing from a good file read as zero
    // values, not as the defaults, hence Settings::zero() below.
    std::ofstream(store.path(), std::ios::trunc) << R"({"KillSwitch":true})";
    store.load();
    Settings expected = Settings::zero();
    expected.killSwitch = true;
    EXPECT_EQ(store.get(), expected);
}

TEST_F(SettingsStoreTest, SaveForcesCloseToTrayOffWhenExitOnClose) {
    Settings s;
    s.exitOnClose = true;
    s.closeToTray = true;
    ASSERT_TRUE(store.save(s));
    EXPECT_FALSE(store.get().closeToTray);
    // The same rule holds for a change made through update().
    ASSERT_TRUE(store.update([](Settings& x) { x.closeToTray = true; }));
    EXPECT_FALSE(store.get().closeToTray);
}

TEST_F(SettingsStoreTest, DamagedRegistryIsAnErrorAfterMemoryAndFileChanged) {
    std::ofstream(dir / "registry.json") << "{damaged";
    Settings s;
    s.runAtStartup = true;
    s.locale = "en";
    Status st = store.save(s);
    EXPECT_FALSE(st);
    EXPECT_EQ(store.get().locale, "en");
    EXPECT_EQ(settingsFromJson(*readFile(store.path()))->locale, "en");
}

}  // namespace
}  // namespace velmo
