#include "common/files.h"

#include <fstream>
#include <future>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/doubles/temp_dir.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

fs::perms permsOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

TEST(Files, AtomicWriteGivesExactlyTheModeAskedFor) {
    testing::TempDir dir;
    const fs::path secret = dir / "tokens.json";
    const fs::path plain = dir / "settings.json";
    ASSERT_TRUE(writeFileAtomic(plain, "{}", kPublicFileMode));
    ASSERT_TRUE(writeFileAtomic(secret, "{}", 0644));
    ASSERT_TRUE(writeFileAtomic(secret, R"({"access":"x"})", kSecretFileMode));  // replaces a 0644 file
    EXPECT_EQ(permsOf(plain),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(permsOf(secret), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readFile(secret).value(), R"({"access":"x"})");
    // Nothing is left beside the targets.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(Files, LeftoverTempNames) {
    struct Case {
        const char* name;
        bool leftover;
    };
    for (const Case& c :
         {Case{"settings.json.tmp-1234-9f0a", true}, Case{"tokens.json.tmp-1-0", true},
          Case{"x.tmp-99-deadbeefdeadbeef", true}, Case{"sing-box.exe.tmp-4242-1a2b", true},
          Case{"settings.json", false}, Case{".tmp-1-a", false}, Case{"a.tmp-", false}, Case{"a.tmp-12", false},
          Case{"a.tmp-12-", false}, Case{"a.tmp--ab", false}, Case{"a.tmp-x1-ab", false}, Case{"a.tmp-1-ABC", false},
          Case{"a.tmp-1-ab.bak", false}, Case{"notes.tmp", false}}) {
        EXPECT_EQ(isLeftoverTempName(c.name), c.leftover) << c.name;
    }
}

TEST(Files, LeftoversAreRemovedAndNothingElse) {
    testing::TempDir dir;
    for (const char* name :
         {"settings.json.tmp-4242-1a2b", "tokens.json.tmp-7-ff", "settings.json", "notes.tmp", "keep.tmp-1-xyz"})
        std::ofstream(dir / name) << "x";
    fs::create_directories(dir / "ui");
    std::ofstream(dir / "ui" / "pref.tmp-1-ab") << "x";  // below the directory: not ours to judge
    fs::create_directories(dir / "profile.tmp-5-ab");    // a directory of that name is left alone
    EXPECT_EQ(removeLeftoverTempFiles(dir.path()), 2);
    EXPECT_FALSE(fs::exists(dir / "settings.json.tmp-4242-1a2b"));
    EXPECT_FALSE(fs::exists(dir / "tokens.json.tmp-7-ff"));
    for (const char* kept : {"settings.json", "notes.tmp", "keep.tmp-1-xyz", "ui/pref.tmp-1-ab", "profile.tmp-5-ab"})
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;
    EXPECT_EQ(removeLeftoverTempFiles(dir / "missing"), 0);
}

// Reading never follows a link, never waits on a FIFO and never holds more than the cap: all of
// these are a file that cannot be read, like a damaged one.
TEST(Files, ReadsTakeOnlyRegularFilesUpToTheirCap) {
    testing::TempDir dir;
    testing::TempDir outside;
    std::ofstream(outside / "secret") << "outside";
    std::ofstream(dir / "plain") << "12345678";
    fs::create_symlink(outside / "secret", dir / "link");
    fs::create_symlink("/dev/zero", dir / "zero");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directories(dir / "folder");
    struct Case {
        const char* name;
        size_t cap;
        std::optional<std::string> content;
    };
    for (const Case& c : {Case{"plain", 8, "12345678"}, Case{"plain", 7, std::nullopt}, Case{"link", 100, std::nullopt},
                          Case{"zero", 100, std::nullopt}, Case{"fifo", 100, std::nullopt},
                          Case{"folder", 100, std::nullopt}, Case{"missing", 100, std::nullopt}}) {
        // On a separate thread, so a read that blocks fails the test instead of hanging it.
        auto read = std::async(std::launch::async, [&] { return readFile(dir / c.name, c.cap); });
        ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
        auto got = read.get();
        EXPECT_EQ(got.isOk(), c.content.has_value()) << c.name << " cap " << c.cap;
        if (got && c.content) {
            EXPECT_EQ(*got, *c.content);
        }
    }
    auto fifoTail = std::async(std::launch::async, [&] { return readFileTail(dir / "fifo", 10); });
    ASSERT_EQ(fifoTail.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(fifoTail.get());
    EXPECT_EQ(readFileTail(dir / "plain", 3).value(), "678");
}

// Writes stay inside the directory: a link at the target is replaced, not followed.
TEST(Files, WritesReplaceLinksAndNeverFollowThem) {
    testing::TempDir dir;
    testing::TempDir outside;
    std::ofstream(outside / "victim") << "untouched";
    fs::create_symlink(outside / "victim", dir / "settings.json");
    fs::create_symlink(outside / "victim", dir / "startup.log");
    ASSERT_TRUE(writeFileAtomic(dir / "settings.json", "{}"));
    EXPECT_FALSE(appendFile(dir / "startup.log", "line\n"));
    EXPECT_EQ(fs::symlink_status(dir / "settings.json").type(), fs::file_type::regular);
    EXPECT_EQ(readFile(dir / "settings.json").value(), "{}");
    EXPECT_EQ(readFile(outside / "victim").value(), "untouched");
}

// A killed writer leaves its temporary file; the next replace of the same file removes it,
// while a temporary file of a process that still runs is left to it.
TEST(Files, ReplacingAFileRemovesTheTempFilesOfDeadWriters) {
    testing::TempDir dir;
    std::ifstream pidMaxFile("/proc/sys/kernel/pid_max");
    long pidMax = 0;
    pidMaxFile >> pidMax;
    ASSERT_GT(pidMax, 1);
    const std::string dead = "registry.json.tmp-" + std::to_string(pidMax) + "-1a2b";  // no process has this id
    const std::string alive = "registry.json.tmp-" + std::to_string(::getppid()) + "-1a2b";
    const std::string other = "other.json.tmp-" + std::to_string(pidMax) + "-1a2b";
    for (const auto& name : {dead, alive, other}) std::ofstream(dir / name) << "x";
    ASSERT_TRUE(writeFileAtomic(dir / "registry.json", "{}"));
    EXPECT_FALSE(fs::exists(dir / dead));
    EXPECT_TRUE(fs::exists(dir / alive));
    EXPECT_TRUE(fs::exists(dir / other));
}

// Removing a tree inside the app data directory never reaches outside it through a link.
TEST(Files, RemoveInsideRemovesLinksInsteadOfEnteringThem) {
    testing::TempDir dir;
    testing::TempDir outside;
    fs::create_directories(outside / "Default" / "Cache");
    std::ofstream(outside / "Default" / "Cache" / "data") << "x";
    std::ofstream(outside / "Default" / "History") << "x";
    fs::create_symlink(outside.path(), dir / "ui");
    removeInside(dir.path(), "ui/Default/Cache");
    removeInside(dir.path(), "ui/Default/History");
    EXPECT_TRUE(fs::exists(outside / "Default" / "Cache" / "data"));
    EXPECT_TRUE(fs::exists(outside / "Default" / "History"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "ui")));

    fs::create_directories(dir / "ui" / "Default" / "Cache");
    std::ofstream(dir / "ui" / "Default" / "Cache" / "data") << "x";
    fs::create_symlink(outside / "Default", dir / "ui" / "Default" / "Cache" / "inner");
    removeInside(dir.path(), "ui/Default/Cache");
    EXPECT_FALSE(fs::exists(dir / "ui" / "Default" / "Cache"));
    EXPECT_TRUE(fs::exists(dir / "ui" / "Default"));
    EXPECT_TRUE(fs::exists(outside / "Default" / "History"));
}

}  // namespace
}  // namespace velmo
