#include "account/device_identity.h"

#include <regex>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/files.h"
#include "tests/doubles/temp_dir.h"

namespace velmo {
namespace {

using testing::TempDir;

// Masks the file type bits out of st_mode, leaving the permissions; a failed stat is recorded and
// yields 0.
mode_t fileMode(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST(RandomHex, LowerCaseHexOfTheGivenLength) {
    std::string a = randomHex(16);
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
    EXPECT_NE(a, randomHex(16));
    EXPECT_EQ(randomHex(2,
                        [](unsigned char* out, std::size_t) {
                            out[0] = 0xAB;
                            out[1] = 0x05;
                            return true;
                        }),
              "ab05");
}

TEST(RandomHex, FailingSourceGivesNanosecondTime) {
    auto before =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::string t = randomHex(16, [](unsigned char*, std::size_t) { return false; });
    ASSERT_TRUE(std::regex_match(t, std::regex("[0-9]+"))) << t;
    EXPECT_GE(std::stoll(t), before);
}

TEST(DeviceIdentity, CreatesStoresAndKeepsTheId) {
    TempDir tmp;
    AppDir dir(tmp / "app");  // not there yet: getDeviceID makes it
    DeviceIdentity identity(dir);
    auto id = identity.getDeviceID();
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(std::regex_match(*id, std::regex("win-[0-9a-f]{32}"))) << *id;
    EXPECT_EQ(readFile(identity.path()).value(), *id);  // bare text, no newline
    EXPECT_EQ(fileMode(identity.path()), 0600u);
    EXPECT_EQ(identity.getDeviceID().value(), *id);
    // A second object has no earlier call to remember, so its answer has to come from the file.
    EXPECT_EQ(DeviceIdentity(dir).getDeviceID().value(), *id);
}

TEST(DeviceIdentity, StoredIdIsTrimmedBlankIsReplaced) {
    TempDir tmp;
    AppDir dir(tmp.path());
    DeviceIdentity identity(dir);
    ASSERT_TRUE(writeFileAtomic(identity.path(), "  win-0123abcd \r\n"));
    EXPECT_EQ(identity.getDeviceID().value(), "win-0123abcd");
    EXPECT_EQ(readFile(identity.path()).value(), "  win-0123abcd \r\n");  // never rewritten

    // Text that is empty after trimming counts as no id, so a new one is made and stored.
    ASSERT_TRUE(writeFileAtomic(identity.path(), " \n\t "));
    auto fresh = identity.getDeviceID();
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(std::regex_match(*fresh, std::regex("win-[0-9a-f]{32}")));
    EXPECT_EQ(readFile(identity.path()).value(), *fresh);
}

TEST(DeviceIdentity, FailingRandomSourceFallsBackToTime) {
    TempDir tmp;
    AppDir dir(tmp.path());
    DeviceIdentity identity(dir, [](unsigned char*, std::size_t) { return false; });
    EXPECT_TRUE(std::regex_match(identity.getDeviceID().value(), std::regex("win-[0-9]+")));
}

TEST(DeviceIdentity, WriteFailureIsTheErrorAndLeavesNoId) {
    TempDir tmp;
    std::filesystem::create_directory(tmp / "app");
    std::filesystem::create_directory(tmp / "app" / "device_id");  // a directory where the file belongs
    AppDir dir(tmp / "app");
    DeviceIdentity identity(dir);
    auto id = identity.getDeviceID();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().find("win-"), std::string::npos) << id.error();
    // The second call fails too, so an id that could not be stored is not kept in memory either.
    EXPECT_FALSE(identity.getDeviceID());
}

}  // namespace
}  // namespace velmo
