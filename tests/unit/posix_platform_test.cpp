#include "platform/platform.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "tests/doubles/temp_dir.h"

namespace velmo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(PosixPlatform, ChildrenInheritNoSocketOrFile) {
    testing::TempDir dir;
    auto platform = makePosixPlatform(PosixPlatformOptions{dir / "registry.json"});
    // Opened without close-on-exec, as a library might open its own.
    int file = ::open((dir / "held-open.txt").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(file, 0);
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);

    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "for f in /proc/$$/fd/*; do printf '%s -> ' \"$f\"; readlink \"$f\"; done; exit 0"};
    options.outputFile = dir / "fds.txt";
    auto child = platform->spawnProcess(options);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(platform->waitProcess(*child), 0);
    ::close(file);
    ::close(listener);

    const std::string fds = readFile(dir / "fds.txt").value();
    EXPECT_THAT(fds, HasSubstr("/dev/null"));  // the standard streams are there
    EXPECT_THAT(fds, Not(HasSubstr("held-open.txt"))) << fds;
    EXPECT_THAT(fds, Not(HasSubstr("socket:"))) << fds;
}

}  // namespace
}  // namespace velmo
