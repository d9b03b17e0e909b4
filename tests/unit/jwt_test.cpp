#include "account/jwt.h"
#include "common/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace velmo {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

constexpr std::int64_t kNow = 1'750'000'000;
const system_clock::time_point kNowPoint{seconds(kNow)};

std::string base64Url(std::string_view bytes) { return base64UrlEncode(bytes); }

std::string token(std::string_view payloadPart) {
    return "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9." + std::string(payloadPart) + ".c2lnbmF0dXJl";
}

// A payload JSON text with `exp`, padded with blanks until its unpadded base64url form has a
// length of 4k + `remainder` (remainder 0, 2 or 3).
std::string payloadWithLength(std::int64_t exp, size_t remainder) {
    std::string json = "{\"exp\":" + std::to_string(exp) + "}";
    while (base64Url(json).size() % 4 != remainder) json.insert(1, " ");
    return base64Url(json);
}

TEST(JwtExpired, NeedsExactlyThreeParts) {
    std::string payload = payloadWithLength(kNow + 3600, 0);
    EXPECT_TRUE(jwtExpired("", kNowPoint));
    EXPECT_TRUE(jwtExpired("only-one-part", kNowPoint));
    EXPECT_TRUE(jwtExpired("a." + payload, kNowPoint));
    EXPECT_TRUE(jwtExpired("a." + payload + ".b.c", kNowPoint));
    EXPECT_FALSE(jwtExpired("a." + payload + ".b", kNowPoint));
    EXPECT_FALSE(jwtExpired("..", kNowPoint));  // three empty parts: payload decodes to nothing
}

TEST(JwtExpired, PaddingByPayloadLength) {
    struct Case {
        size_t remainder;
        std::int64_t exp;
        bool expired;
    };
    for (const Case& c : {Case{0, kNow + 3600, false}, Case{0, kNow - 1, true},     //
                          Case{2, kNow + 3600, false}, Case{2, kNow - 1, true},     // gets "=="
                          Case{3, kNow + 3600, false}, Case{3, kNow - 1, true}}) {  // gets "="
        std::string payload = payloadWithLength(c.exp, c.remainder);
        ASSERT_EQ(payload.size() % 4, c.remainder);
        EXPECT_EQ(jwtExpired(token(payload), kNowPoint), c.expired) << payload;
    }
    // 4k+1 gets no pad characters and cannot decode: not expired, although exp has passed.
    std::string past = payloadWithLength(kNow - 3600, 0) + "A";
    ASSERT_EQ(past.size() % 4, 1u);
    EXPECT_FALSE(jwtExpired(token(past), kNowPoint));
}

TEST(JwtExpired, UrlAlphabetIsTranslated) {
    // Runs of '?' and '>' encode with '_' and '-' in the URL alphabet.
    std::string json = "{\"exp\":" + std::to_string(kNow - 10) + ",\"x\":\"" + std::string(3, '?') + ">>>?>?>\"}";
    std::string payload = base64Url(json);
    ASSERT_NE(payload.find_first_of("-_"), std::string::npos);
    EXPECT_TRUE(jwtExpired(token(payload), kNowPoint));
}

TEST(JwtExpired, ThirtySecondMargin) {
    EXPECT_TRUE(jwtExpired(token(payloadWithLength(kNow + 29, 0)), kNowPoint));
    EXPECT_TRUE(jwtExpired(token(payloadWithLength(kNow + 30, 0)), kNowPoint));
    EXPECT_FALSE(jwtExpired(token(payloadWithLength(kNow + 31, 0)), kNowPoint));
}

TEST(JwtExpired, UnreadablePayloadCountsAsNotExpired) {
    for (std::string json : {std::string(R"({"sub":"x"})"), std::string(R"({"exp":0})"), std::string(R"({"exp":"1"})"),
                             std::string(R"({"exp":1.5})"), std::string("[1,2]"), std::string("not json")}) {
        EXPECT_FALSE(jwtExpired(token(base64Url(json)), kNowPoint)) << json;
    }
    EXPECT_FALSE(jwtExpired(token("%%%%"), kNowPoint));  // not base64
    // A negative exp long past is expired, and extreme values do not overflow.
    EXPECT_TRUE(jwtExpired(token(base64Url(R"({"exp":-9223372036854775808})")), kNowPoint));
    EXPECT_FALSE(jwtExpired(token(base64Url(R"({"exp":9223372036854775807})")), kNowPoint));
}

}  // namespace
}  // namespace velmo
