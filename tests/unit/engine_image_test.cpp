#include "tunnel/engine_image.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/files.h"
#include "common/utf8_text.h"
#include "tests/doubles/temp_dir.h"

namespace velmo::tunnel {
namespace {

namespace fs = std::filesystem;

bool executable(const fs::path& p) { return (fs::status(p).permissions() & fs::perms::owner_exec) != fs::perms::none; }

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

// The program is copied a piece at a time: a file of many pieces arrives whole, and a source
// that is not a plain file, or is larger than allowed, leaves the target as it was.
TEST(EngineImageTest, CopiesArriveWholeAndRefusalsLeaveTheTargetAlone) {
    testing::TempDir tmp;
    const auto program = tmp / "engine";
    const auto target = tmp / "sing-box.exe";
    std::string big;
    for (size_t i = 0; i < (size_t{1} << 20) + 123; ++i) big += static_cast<char>((i * 7919) >> 5);
    ASSERT_TRUE(writeFileAtomic(program, big));
    ASSERT_TRUE(EngineImage::fromProgram(program).writeTo(target));
    EXPECT_TRUE(readFile(target, big.size()).value() == big);
    EXPECT_TRUE(executable(target));

    ASSERT_TRUE(writeFileAtomic(target, "old"));
    auto tooLarge = replaceFileAtomicallyWithCopy(target, program, 0755, big.size() - 1);
    ASSERT_FALSE(tooLarge);
    EXPECT_NE(tooLarge.error().find("larger than"), std::string::npos) << tooLarge.error();
    EXPECT_TRUE(replaceFileAtomicallyWithCopy(target, program, 0755, big.size()));
    ASSERT_TRUE(writeFileAtomic(target, "old"));
    EXPECT_FALSE(EngineImage::fromProgram(tmp.path()).writeTo(target));  // a folder
#ifndef _WIN32
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    auto fifo = EngineImage::fromProgram(tmp / "fifo").writeTo(target);  // never waits for a writer
    ASSERT_FALSE(fifo);
    EXPECT_NE(fifo.error().find("not a regular file"), std::string::npos) << fifo.error();
#endif
    EXPECT_EQ(readFile(target).value(), "old");
    // No temporary file stays behind.
    for (const auto& e : fs::directory_iterator(tmp.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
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

// VELMO_ENGINE names the engine a test or a developer runs, even in a client that carries one; the
// carried image comes next, and sing-box on PATH only when there is neither.
TEST(EngineImageTest, TheNamedProgramComesBeforeTheCarriedImage) {
    testing::TempDir tmp;
    const auto program = tmp / "engine";
    const auto target = tmp / "sing-box.exe";
    ASSERT_TRUE(writeFileAtomic(program, "named program"));
    const char* before = std::getenv("VELMO_ENGINE");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;

    ::setenv("VELMO_ENGINE", pathToUtf8(program).c_str(), 1);
    ASSERT_TRUE(EngineImage::fromBuild("carried image").writeTo(target));
    EXPECT_EQ(readFile(target).value(), "named program");

    ::setenv("VELMO_ENGINE", "", 1);  // set but empty counts as unset
    ASSERT_TRUE(EngineImage::fromBuild("carried image").writeTo(target));
    EXPECT_EQ(readFile(target).value(), "carried image");

    ::unsetenv("VELMO_ENGINE");
    ASSERT_TRUE(EngineImage::fromBuild("carried image").writeTo(target));
    EXPECT_EQ(readFile(target).value(), "carried image");
#ifdef _WIN32
    EXPECT_FALSE(EngineImage::fromBuild({}).available());  // Windows never runs an engine from PATH
#else
    EXPECT_TRUE(EngineImage::fromBuild({}).available());  // sing-box on PATH, looked up at the write
#endif

    if (saved) ::setenv("VELMO_ENGINE", saved->c_str(), 1);
}

}  // namespace
}  // namespace velmo::tunnel
