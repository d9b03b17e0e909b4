#include "common/files.h"

#include <fstream>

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
    ASSERT_TRUE(writeFileAtomic(plain, "{}"));
    ASSERT_TRUE(writeFileAtomic(secret, "{}", 0644));
    ASSERT_TRUE(writeFileAtomic(secret, R"({"access":"x"})", kSecretFileMode));  // replaces a 0644 file
    EXPECT_EQ(permsOf(plain), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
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
    for (const Case& c : {Case{"settings.json.tmp-1234-9f0a", true}, Case{"tokens.json.tmp-1-0", true},
                          Case{"x.tmp-99-deadbeefdeadbeef", true}, Case{"settings.json", false},
                          Case{".tmp-1-a", false}, Case{"a.tmp-", false}, Case{"a.tmp-12", false},
                          Case{"a.tmp-12-", false}, Case{"a.tmp--ab", false}, Case{"a.tmp-x1-ab", false},
                          Case{"a.tmp-1-ABC", false}, Case{"a.tmp-1-ab.bak", false}, Case{"notes.tmp", false}}) {
        EXPECT_EQ(isLeftoverTempName(c.name), c.leftover) << c.name;
    }
}

TEST(Files, LeftoversAreRemovedAndNothingElse) {
    testing::TempDir dir;
    for (const char* name : {"settings.json.tmp-4242-1a2b", "tokens.json.tmp-7-ff", "settings.json", "notes.tmp",
                             "keep.tmp-1-xyz"})
        std::ofstream(dir / name) << "x";
    fs::create_directories(dir / "ui");
    std::ofstream(dir / "ui" / "pref.tmp-1-ab") << "x";            // below the directory: not ours to judge
    fs::create_directories(dir / "profile.tmp-5-ab");              // a directory of that name is left alone
    EXPECT_EQ(removeLeftoverTempFiles(dir.path()), 2);
    EXPECT_FALSE(fs::exists(dir / "settings.json.tmp-4242-1a2b"));
    EXPECT_FALSE(fs::exists(dir / "tokens.json.tmp-7-ff"));
    for (const char* kept : {"settings.json", "notes.tmp", "keep.tmp-1-xyz", "ui/pref.tmp-1-ab", "profile.tmp-5-ab"})
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;
    EXPECT_EQ(removeLeftoverTempFiles(dir / "missing"), 0);
}

}  // namespace
}  // namespace velmo
