// Paths and environment values carried as UTF-8, on the platform's own file system calls.

#include "common/utf8_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/files.h"
#include "tests/doubles/temp_dir.h"

namespace velmo {
namespace {

// Names with letters outside any one ANSI code page, with spaces.
const std::string kNames[] = {
    "Привет мир",
    "Программы/VELMO VPN",
    "日本語 パス",
    "plain ascii",
};

TEST(Utf8Text, PathRoundTripKeepsTheText) {
    for (const std::string& name : kNames) {
        SCOPED_TRACE(name);
        const std::filesystem::path path = pathFromUtf8(name);
        EXPECT_EQ(pathToUtf8(path), name);
        // The same path as the UTF-8 path type of the library (correct on every platform).
        EXPECT_EQ(path, std::filesystem::path(std::u8string(name.begin(), name.end())));
    }
}

TEST(Utf8Text, FileNamedInUtf8IsCreatedReadAndListedUnderThatName) {
    testing::TempDir dir;
    const std::string name = "Папка с пробелами";
    const std::filesystem::path folder = dir.path() / pathFromUtf8(name);
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(writeFileAtomic(folder / pathFromUtf8("движок.exe"), "bytes"));

    auto read = readFile(pathFromUtf8(pathToUtf8(folder) + "/движок.exe"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, "bytes");

    std::vector<std::string> listed;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        listed.push_back(pathToUtf8(entry.path().filename()));
    EXPECT_EQ(listed, std::vector<std::string>{"движок.exe"});

    // An error names the path in UTF-8 too.
    auto missing = readFile(folder / pathFromUtf8("нет.txt"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("Папка с пробелами"), std::string::npos) << missing.error();
    EXPECT_NE(missing.error().find("нет.txt"), std::string::npos) << missing.error();
}

TEST(Utf8Text, EnvironmentValueComesBackAsUtf8AndUnsetIsNotEmpty) {
    const char* name = "VELMO_UTF8_TEXT_TEST";
    ::unsetenv(name);
    EXPECT_EQ(environmentText(name), std::nullopt);
    ::setenv(name, "", 1);
    // Windows' C runtime removes a variable set to "" instead.
    if (std::getenv(name)) {
        EXPECT_EQ(environmentText(name), std::optional<std::string>(""));
    }
    ::setenv(name, "C:\\Программы\\VELMO VPN\\движок.exe", 1);
    EXPECT_EQ(environmentText(name), std::optional<std::string>("C:\\Программы\\VELMO VPN\\движок.exe"));
    ::unsetenv(name);
}

}  // namespace
}  // namespace velmo
