#include "tunnel/domain_groups.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmo::tunnel {
namespace {

using ::testing::ElementsAre;

TEST(DomainGroups, TableHoldsSevenGroupsWithTheirSuffixCounts) {
    struct Row {
        std::string_view id, name, badge;
        size_t domains;
    };
    const Row rows[] = {
        {"ru_sites", "Российские сайты", "RU", 3},
        {"gov_ru", "Сайты госорганов РФ", "GOV", 7},
        {"vk", "ВКонтакте", "VK", 7},
        {"tiktok", "TikTok", "TT", 7},
        {"yandex", "Сервисы Яндекса", "YA", 6},
        {"ozon", "Ozon", "OZ", 3},
        {"wildberries", "Wildberries", "WB", 4},
    };
    ASSERT_EQ(domainGroups.size(), std::size(rows));
    for (size_t i = 0; i < domainGroups.size(); ++i) {
        EXPECT_EQ(domainGroups[i].id, rows[i].id);
        EXPECT_EQ(domainGroups[i].name, rows[i].name);
        EXPECT_EQ(domainGroups[i].badge, rows[i].badge);
        EXPECT_EQ(domainGroups[i].domains.size(), rows[i].domains) << rows[i].id;
    }
}

TEST(DomainGroups, OnlyTheZoneGroupUsesLeadingDots) {
    std::vector<std::string> zones(domainGroups[0].domains.begin(), domainGroups[0].domains.end());
    EXPECT_THAT(zones, ElementsAre(".ru", ".рф", ".su"));
    // Starts at 1 to skip the zone group; the other entries must be full domain names with a dot
    // inside.
    for (size_t i = 1; i < domainGroups.size(); ++i)
        for (std::string_view d : domainGroups[i].domains) {
            EXPECT_NE(d.front(), '.') << d;
            EXPECT_NE(d.find('.'), std::string_view::npos) << d;
        }
}

TEST(DomainSuffixes, FollowTheTableOrderWhateverTheChoiceOrder) {
    std::vector<std::string> vk(domainGroups[2].domains.begin(), domainGroups[2].domains.end());
    std::vector<std::string> expected = {".ru", ".рф", ".su"};
    expected.insert(expected.end(), vk.begin(), vk.end());

    EXPECT_EQ(domainSuffixesFor({"ru_sites", "vk"}), expected);
    EXPECT_EQ(domainSuffixesFor({"vk", "ru_sites"}), expected);
    // Unknown ids are skipped and a repeated id adds its suffixes once.
    EXPECT_EQ(domainSuffixesFor({"vk", "no-such-group", "vk", "ru_sites"}), expected);
    EXPECT_EQ(domainSuffixesFor({"vk", "vk"}), vk);
    EXPECT_TRUE(domainSuffixesFor({}).empty());
    // 3 suffixes from the first group plus 7 from the second.
    EXPECT_EQ(domainSuffixesFor({"ru_sites", "gov_ru"}).size(), 10u);
}

}  // namespace
}  // namespace velmo::tunnel
