#include "platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/doubles/network_namespace.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

// The first IPv4 name server of the system's resolver configuration.
std::string firstNameServer() {
    std::ifstream conf("/etc/resolv.conf");
    for (std::string line; std::getline(conf, line);) {
        std::istringstream words(line);
        std::string key, address;
        in_addr v4{};
        if (words >> key >> address && key == "nameserver" && inet_pton(AF_INET, address.c_str(), &v4) == 1)
            return address;
    }
    return {};
}

// A name server that takes every question and never answers: the resolver would wait for it
// far longer than a connect's limit. The lookup counts against the limit like the connect does.
TEST(TcpConnect, ANameLookupThatNeverAnswersEndsWithTheLimit) {
    if (!testing::hasPrivateNetwork() || ::geteuid() != 0) GTEST_SKIP() << "needs a private network as root";
    const std::string server = firstNameServer();
    if (server.empty()) GTEST_SKIP() << "no IPv4 name server configured";
    // Long resolver waits: an unbounded lookup would outlast the check below by far.
    ::setenv("RES_OPTIONS", "timeout:30 attempts:1", 1);
    // The name server's address on this private network's loopback, where nobody answers.
    ASSERT_EQ(std::system(("ip addr add " + server + "/32 dev lo 2>/dev/null || true").c_str()), 0);
    int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    ASSERT_EQ(inet_pton(AF_INET, server.c_str(), &addr.sin_addr), 1);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);

    auto attempt = std::async(std::launch::async, [] { return tcpConnect("never-answers.example", 443, 300ms); });
    ASSERT_EQ(attempt.wait_for(15s), std::future_status::ready) << "the lookup ignored the limit";
    auto result = attempt.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "lookup never-answers.example: timed out");
    // Address literals need no resolver at all.
    EXPECT_FALSE(tcpConnect("127.0.0.1", 9, 300ms).isOk());
    ::close(silent);
}

}  // namespace
}  // namespace velmo
