#include "tunnel/domain_groups.h"

#include <algorithm>

namespace velmo::tunnel {
namespace {

// Top-level zones, with the leading dot.
constexpr std::string_view kRuSites[] = {".ru", ".рф", ".su"};

// Public services portal, tax service, pension fund, Moscow city portal, the president's
// site, the government's site, the state electronic-signature service.
constexpr std::string_view kGovRu[] = {"gosuslugi.ru", "nalog.gov.ru",  "pfr.gov.ru", "mos.ru",
                                       "kremlin.ru",   "government.ru", "goskey.ru"};

// Main, short and earlier domains, link shortener, audio and video delivery, user content.
constexpr std::string_view kVk[] = {"vk.com",          "vk.me",           "vkontakte.ru", "vk.cc",
                                    "vkuseraudio.net", "vkuservideo.net", "userapi.com"};

// Main, API, two content-delivery domains, parent company, predecessor app, static content.
constexpr std::string_view kTiktok[] = {"tiktok.com",    "tiktokv.com", "tiktokcdn.com", "tiktokcdn-us.com",
                                        "bytedance.com", "musical.ly",  "ttwstatic.com"};

// Russian, network, international and short domains, static content, staff.
constexpr std::string_view kYandex[] = {"yandex.ru", "yandex.net",   "yandex.com",
                                        "ya.ru",     "yastatic.net", "yandex-team.ru"};

// Russian and international shop domains, API domain.
constexpr std::string_view kOzon[] = {"ozon.ru", "ozon.com", "ozone.ru"};

// Main and short shop domains, static content, product content.
constexpr std::string_view kWildberries[] = {"wildberries.ru", "wb.ru", "wbstatic.net", "wbbasket.ru"};

}  // namespace

constexpr std::array<DomainGroup, kDomainGroupCount> domainGroups = {{
    {"ru_sites", "Российские сайты", "RU", kRuSites},
    {"gov_ru", "Сайты госорганов РФ", "GOV", kGovRu},
    {"vk", "ВКонтакте", "VK", kVk},
    {"tiktok", "TikTok", "TT", kTiktok},
    {"yandex", "Сервисы Яндекса", "YA", kYandex},
    {"ozon", "Ozon", "OZ", kOzon},
    {"wildberries", "Wildberries", "WB", kWildberries},
}};

std::vector<std::string> domainSuffixesFor(const std::vector<std::string>& enabledIds) {
    std::vector<std::string> suffixes;
    for (const DomainGroup& group : domainGroups) {
        bool enabled = std::find(enabledIds.begin(), enabledIds.end(), group.id) != enabledIds.end();
        if (!enabled) continue;
        suffixes.insert(suffixes.end(), group.domains.begin(), group.domains.end());
    }
    return suffixes;
}

}  // namespace velmo::tunnel
