/*
 * Pins the strict padding rules of the standard decoder and the pad-free alphabet of the URL form.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(Base64, StandardDecodingRequiresPadCharacters) {
    EXPECT_EQ(base64Decode("aGk="), "hi");
    EXPECT_EQ(base64Decode("aGV5"), "hey");
    EXPECT_EQ(base64Decode("aA=="), "h");
    EXPECT_EQ(base64Decode(""), "");
    EXPECT_FALSE(base64Decode("aGk"));
    EXPECT_FALSE(base64Decode("aA="));
    // One character carries six bits, too few for a byte.
    EXPECT_FALSE(base64Decode("a==="));
    EXPECT_FALSE(base64Decode("aA==aGV5"));
    EXPECT_FALSE(base64Decode("a=A="));
    EXPECT_FALSE(base64Decode("aG-_"));
}

TEST(Base64, UrlFormRoundTripsWithoutPads) {
    for (std::string bytes : {std::string(""), std::string("a"), std::string("ab"), std::string("abc"),
                              std::string("\xff\xfe\xfd\x00\x01", 5)}) {
        std::string encoded = base64UrlEncode(bytes);
        EXPECT_EQ(encoded.find_first_of("+/="), std::string::npos) << encoded;
        EXPECT_EQ(base64UrlDecode(encoded), bytes);
    }
    // Bytes fb ff split into the six-bit values 62, 63 and 60, which are -, _ and 8.
    EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8");
    EXPECT_FALSE(base64UrlDecode("a"));
    EXPECT_FALSE(base64UrlDecode("ab+c"));
    EXPECT_FALSE(base64UrlDecode("ab=="));
}

}  // namespace
}  // namespace velmo
