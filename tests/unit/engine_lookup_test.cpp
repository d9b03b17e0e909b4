// The engine program found on PATH when the build carries none and VELMO_ENGINE names none.

#include "tunnel/engine_image.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/files.h"
#include "tests/doubles/temp_dir.h"

namespace velmo::tunnel {
namespace {

namespace fs = std::filesystem;

class EngineLookup : public ::testing::Test {
protected:
    // A file `name` in folder `dir` (made when missing) with `mode`.
    fs::path place(const std::string& dir, const std::string& content, FileMode mode,
                   const std::string& name = "sing-box") {
        fs::create_directories(tmp / dir);
        const fs::path file = tmp / dir / name;
        EXPECT_TRUE(writeFileAtomic(file, content, mode));
        return file;
    }
    std::string folder(const std::string& dir) const { return (tmp / dir).string(); }

    testing::TempDir tmp;
};

TEST_F(EngineLookup, FirstExecutableRegularFileOnThePathWins) {
    place("not-executable", "plain file", 0644);
    fs::create_directories(tmp / "a-folder" / "sing-box");  // a folder of that name
    const fs::path engine = place("bin", "engine", 0755);
    place("later", "later engine", 0755);
    fs::create_directories(tmp / "links");
    fs::create_symlink(engine, tmp / "links" / "sing-box");

    struct Case {
        const char* name;
        std::string pathList;
        std::optional<fs::path> found;
    };
    const Case cases[] = {
        {"found", folder("bin"), engine},
        {"skips what is not executable", folder("not-executable") + ":" + folder("a-folder") + ":" + folder("bin"),
         engine},
        {"first one wins", folder("bin") + ":" + folder("later"), engine},
        {"a link to a program counts", folder("links"), tmp / "links" / "sing-box"},
        {"empty and relative entries are passed over", "::relative/bin:" + folder("later"), tmp / "later" / "sing-box"},
        {"missing folders", folder("none") + ":" + folder("also-none"), std::nullopt},
        {"only what is not executable", folder("not-executable") + ":" + folder("a-folder"), std::nullopt},
        {"empty PATH", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(findProgramOnPath("sing-box", c.pathList), c.found);
    }
}

TEST_F(EngineLookup, EngineOnThePathIsCopiedAtEveryWrite) {
    const auto target = tmp / "app" / "sing-box.exe";
    fs::create_directories(tmp / "app");
    auto image = EngineImage::onPath("sing-box", folder("not-executable") + ":" + folder("bin"));
    EXPECT_TRUE(image.available());

    // Nothing there yet: the text says how to get an engine.
    place("not-executable", "plain file", 0644);
    auto missing = image.writeTo(target);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "sing-box not found: install sing-box or set VELMO_ENGINE to the engine program");
    EXPECT_FALSE(fs::exists(target));

    // Installed while the client runs: the next write finds it.
    place("bin", "engine", 0755);
    ASSERT_TRUE(image.writeTo(target));
    EXPECT_EQ(readFile(target).value(), "engine");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // the user's alone
}

}  // namespace
}  // namespace velmo::tunnel
