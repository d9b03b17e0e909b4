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

}  // namespace
}  // namespace velmo::tunnel
