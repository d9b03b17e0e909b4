#include "platform/platform.h"

#include <fcntl.h>
#include <signal.h>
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

// Once a child has been collected its id belongs to nobody, and soon to any new process: a kill
// that comes after the collection signals nothing, not even what is left of its group.
TEST(PosixPlatform, AChildThatWasCollectedIsNeverSignalled) {
    testing::TempDir dir;
    auto platform = makePosixPlatform(PosixPlatformOptions{dir / "registry.json"});
    SpawnOptions options;
    options.program = "/bin/sh";
    // Leaves a member of its process group behind and ends at once.
    options.args = {"-c", "sleep 30 & echo $! > " + (dir / "member").string() + "; exit 0"};
    auto child = platform->spawnProcess(options);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(platform->waitProcess(*child), 0);
    const int member = std::stoi(readFile(dir / "member").value());
    platform->killProcessTree(*child);
    EXPECT_EQ(::kill(member, 0), 0) << "the collected child's id was signalled";
    ::kill(member, SIGKILL);

    // A child that has not been collected yet is ended with its whole group.
    options.args = {"-c", "sleep 30 & echo $! > " + (dir / "member2").string() + "; wait"};
    auto running = platform->spawnProcess(options);
    ASSERT_TRUE(running);
    auto written = [&] {
        auto text = readFile(dir / "member2");
        return text && text->ends_with("\n");
    };
    for (int i = 0; i < 500 && !written(); ++i) ::usleep(10000);
    const int member2 = std::stoi(readFile(dir / "member2").value());
    platform->killProcessTree(*running);
    EXPECT_EQ(platform->waitProcess(*running), 128 + SIGKILL);
    for (int i = 0; i < 500 && ::kill(member2, 0) == 0; ++i) ::usleep(10000);
    EXPECT_NE(::kill(member2, 0), 0);
}

}  // namespace
}  // namespace velmo
