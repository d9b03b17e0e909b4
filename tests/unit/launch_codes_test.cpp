// The app window's one-time launch codes: good once, for a short time, and only as made.

#include "api/launch_codes.h"

#include <gtest/gtest.h>

namespace velmo::api {
namespace {

using namespace std::chrono_literals;

TEST(LaunchCodes, AFreshCodeIsGoodOnceAndOnlyAsMade) {
    ManualClock clock;
    LaunchCodes codes(clock);
    const std::string code = codes.issue();
    ASSERT_EQ(code.size(), 64u);
    EXPECT_NE(codes.issue(), code);  // every launch its own
    std::string upper = code;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& wrong : {std::string(), code.substr(1), code + "0", upper, std::string(64, '0')})
        EXPECT_FALSE(codes.redeem(wrong)) << wrong;
    EXPECT_TRUE(codes.redeem(code));
    EXPECT_FALSE(codes.redeem(code));  // a second use, by anyone
}

TEST(LaunchCodes, ACodeExpiresAfterItsLifetime) {
    ManualClock clock;
    LaunchCodes codes(clock);
    const std::string late = codes.issue();
    const std::string inTime = codes.issue();
    clock.advance(LaunchCodes::kLifetime - 1ms);
    EXPECT_TRUE(codes.redeem(inTime));
    clock.advance(1ms);
    EXPECT_FALSE(codes.redeem(late));
}

TEST(LaunchCodes, OnlyTheNewestCodesAreKept) {
    ManualClock clock;
    LaunchCodes codes(clock);
    std::vector<std::string> made;
    for (std::size_t i = 0; i < LaunchCodes::kMaxPending + 1; ++i) made.push_back(codes.issue());
    EXPECT_FALSE(codes.redeem(made.front()));
    for (std::size_t i = 1; i < made.size(); ++i) EXPECT_TRUE(codes.redeem(made[i])) << i;
}

}  // namespace
}  // namespace velmo::api
