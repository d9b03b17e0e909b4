#include "tunnel/builtin_masks.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmo::tunnel {
namespace {

// An empty string passes, so callers check the length separately.
bool isLowerHex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool isUpperAlpha2(std::string_view s) {
    return s.size() == 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'A' && s[1] <= 'Z';
}

TEST(BuiltinMasks, TableHoldsTheSeventeenMasksInDisplayOrder) {
    std::vector<std::string> ids;
    for (const VpnMask& m : builtinMasks) ids.emplace_back(m.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"gosuslugi", "sber", "nalog", "tinkoff", "yandex", "vk", "okru", "ozon",
                                             "avito", "ria", "cloudflare", "spotify", "twitch", "apple", "microsoft",
                                             "booking", "sony"}));
    EXPECT_EQ(builtinMasks[0].name, "Госуслуги");
    EXPECT_EQ(builtinMasks[9].name, "РИА Новости");
    EXPECT_EQ(builtinMasks[15].name, "Booking.com");
    EXPECT_EQ(builtinMasks[16].countryCode, "JP");
}

TEST(BuiltinMasks, EveryEntryHasAServerNameAndItsOwnShortId) {
    std::set<std::string_view> shortIds, snis;
    for (const VpnMask& m : builtinMasks) {
        EXPECT_TRUE(isUpperAlpha2(m.countryCode)) << m.id;
        EXPECT_FALSE(m.sni.empty()) << m.id;
        EXPECT_EQ(m.shortId.size(), 8u) << m.id;
        EXPECT_TRUE(isLowerHex(m.shortId)) << m.id;
        shortIds.insert(m.shortId);
        snis.insert(m.sni);
    }
    // A set drops duplicates, so equal sizes mean that no short id, and below no server name,
    // occurs twice.
    EXPECT_EQ(shortIds.size(), builtinMasks.size());
    EXPECT_EQ(snis.size(), builtinMasks.size());
}

TEST(BuiltinMasks, LookupIsExactAndAutoIsNotATableEntry) {
    // Must be an ASSERT, as the next line dereferences the pointer.
    ASSERT_NE(findBuiltinMask("vk"), nullptr);
    EXPECT_EQ(findBuiltinMask("vk")->name, "ВКонтакте");
    EXPECT_EQ(findBuiltinMask("VK"), nullptr);
    EXPECT_EQ(findBuiltinMask("auto"), nullptr);
    EXPECT_EQ(findBuiltinMask(""), nullptr);
}

TEST(BuiltinMasks, JsonFormKeepsFieldOrderAndLeavesOutAnEmptyShortId) {
    EXPECT_EQ(toJson(maskToJson(autoMask)), R"({"id":"auto","name":"Авто","countryCode":"","sni":""})");
    EXPECT_EQ(
        toJson(maskToJson(builtinMasks[0])),
        R"({"id":"gosuslugi","name":"Госуслуги","countryCode":"RU","sni":"www.gosuslugi.ru","shortId":"fde5b063"})");
}

}  // namespace
}  // namespace velmo::tunnel
