#include "tunnel/engine_image.h"

#include <gtest/gtest.h>

#include "common/files.h"
#include "tests/doubles/temp_dir.h"

namespace velmo::tunnel {
namespace {

namespace fs = std::filesystem;

bool executable(const fs::path& p) {
    return (fs::status(p).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

TEST(EngineImageTest, BytesReplaceTheFileAndAreExecutable) {
    testing::TempDir tmp;
    const auto target = tmp / "sing-box.exe";
    ASSERT_TRUE(writeFileAtomic(target, "old and longer content"));
    ASSERT_TRUE(EngineImage::fromBytes("new").writeTo(target));
    EXPECT_EQ(readFile(target).value(), "new");
    EXPECT_TRUE(executable(target));
    EXPECT_FALSE(fs::exists(tmp / "sing-box.exe.new"));
}

TEST(EngineImageTest, ProgramIsCopiedOnEveryWrite) {
    testing::TempDir tmp;
    const auto program = tmp / "engine";
    const auto target = tmp / "sing-box.exe";
    ASSERT_TRUE(writeFileAtomic(program, "first"));
    auto image = EngineImage::fromProgram(program);
    ASSERT_TRUE(image.writeTo(target));
    ASSERT_TRUE(writeFileAtomic(program, "second"));
    ASSERT_TRUE(image.writeTo(target));
    EXPECT_EQ(readFile(target).value(), "second");
    EXPECT_TRUE(executable(target));
}

TEST(EngineImageTest, FailuresAreReported) {
    testing::TempDir tmp;
    auto none = EngineImage::none().writeTo(tmp / "sing-box.exe");
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().find("VELMO_ENGINE"), std::string::npos);
    EXPECT_FALSE(EngineImage::none().available());

    auto missing = EngineImage::fromProgram(tmp / "no-such-engine").writeTo(tmp / "sing-box.exe");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("no-such-engine"), std::string::npos);

    auto noDir = EngineImage::fromBytes("x").writeTo(tmp / "missing-dir" / "sing-box.exe");
    EXPECT_FALSE(noDir);
}

// Links left in the app data directory under the engine's names lead nowhere: the image lands
// in the directory itself and the files they point at stay as they were.
TEST(EngineImageTest, LinksAtTheEngineNamesAreReplacedNotFollowed) {
    testing::TempDir tmp;
    testing::TempDir outside;
    const auto target = tmp / "sing-box.exe";
    ASSERT_TRUE(writeFileAtomic(outside / "victim", "untouched"));
    fs::create_symlink(outside / "victim", target);
    fs::create_symlink(outside / "victim", tmp / "sing-box.exe.new");
    ASSERT_TRUE(EngineImage::fromBytes("engine").writeTo(target));
    EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::regular);
    EXPECT_EQ(readFile(target).value(), "engine");
    EXPECT_EQ(readFile(outside / "victim").value(), "untouched");

    // A dangling link creates nothing outside.
    fs::remove(tmp / "sing-box.exe.new");
    fs::create_symlink(outside / "new-program", tmp / "sing-box.exe.new");
    ASSERT_TRUE(EngineImage::fromBytes("engine 2").writeTo(target));
    EXPECT_FALSE(fs::exists(outside / "new-program"));
    EXPECT_EQ(readFile(target).value(), "engine 2");
    // Nothing but the image and the untouched link stays beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace velmo::tunnel
