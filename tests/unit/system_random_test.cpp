#include "platform/random.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(SystemRandom, FillsEveryByteAndNeverRepeats) {
    EXPECT_TRUE(systemRandomBytes(nullptr, 0));
    for (std::size_t n : {1u, 16u, 32u, 4096u, 100000u}) {
        // Two draws of 16 bytes or more never agree by chance; a buffer left untouched would.
        std::vector<unsigned char> a(n, 0), b(n, 0);
        ASSERT_TRUE(systemRandomBytes(a.data(), n)) << n;
        ASSERT_TRUE(systemRandomBytes(b.data(), n)) << n;
        if (n >= 16) {
            EXPECT_NE(a, b) << n;
        }
    }
    // Every byte value turns up in a large draw: the whole buffer was written.
    std::vector<unsigned char> big(100000);
    ASSERT_TRUE(systemRandomBytes(big.data(), big.size()));
    std::array<bool, 256> values{};
    for (unsigned char c : big) values[c] = true;
    for (int v = 0; v < 256; ++v) EXPECT_TRUE(values[static_cast<size_t>(v)]) << v;
}

// The hex form the client's secrets take (API token, launch codes, the engine's control key).
TEST(SystemRandom, HexIsTwoLowerCaseDigitsPerByteAndNeverRepeats) {
    const std::string a = systemRandomHex(16);
    const std::string b = systemRandomHex(16);
    ASSERT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, b);
    EXPECT_EQ(systemRandomHex(0), "");
}

}  // namespace
}  // namespace velmo
