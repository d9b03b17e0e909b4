#include "tunnel/builtin_masks.h"

#include <algorithm>
#include <string>

namespace velmo::tunnel {

// Server names and short ids must match what the service's servers accept.
constexpr std::array<VpnMask, kBuiltinMaskCount> builtinMasks = {{
    {"gosuslugi", "Госуслуги", "RU", "www.gosuslugi.ru", "fde5b063"},
    {"sber", "Сбербанк", "RU", "www.sberbank.ru", "27ac3070"},
    {"nalog", "ФНС России", "RU", "www.nalog.gov.ru", "07368c75"},
    {"tinkoff", "Тинькофф", "RU", "www.tbank.ru", "08320b60"},
    {"yandex", "Яндекс", "RU", "yandex.ru", "6bb95ba4"},
    {"vk", "ВКонтакте", "RU", "vk.com", "b0058a35"},
    {"okru", "Одноклассники", "RU", "ok.ru", "d12e4f2d"},
    {"ozon", "Озон", "RU", "www.ozon.ru", "8aa48126"},
    {"avito", "Авито", "RU", "www.avito.ru", "93af10d6"},
    {"ria", "РИА Новости", "RU", "ria.ru", "66f0cca6"},
    {"cloudflare", "Cloudflare", "US", "www.cloudflare.com", "1bef2246"},
    {"spotify", "Spotify", "SE", "www.spotify.com", "4438a888"},
    {"twitch", "Twitch", "US", "www.twitch.tv", "cafda651"},
    {"apple", "Apple", "US", "www.apple.com", "bd67f8b5"},
    {"microsoft", "Microsoft", "US", "www.microsoft.com", "e018c02c"},
    {"booking", "Booking.com", "NL", "www.booking.com", "81c2bbe2"},
    {"sony", "Sony", "JP", "www.sony.com", "4d35a572"},
}};

// Kept out of the table, so findBuiltinMask("auto") gives nullptr; the builder therefore tests for
// "auto" before it looks an id up.
constexpr VpnMask autoMask = {"auto", "Авто", "", "", ""};

const VpnMask* findBuiltinMask(std::string_view id) {
    auto it = std::find_if(builtinMasks.begin(), builtinMasks.end(), [&](const VpnMask& m) { return m.id == id; });
    return it == builtinMasks.end() ? nullptr : &*it;
}

JsonRecord maskToJson(const VpnMask& mask) {
    JsonRecord out;
    out["id"] = std::string(mask.id);
    out["name"] = std::string(mask.name);
    out["countryCode"] = std::string(mask.countryCode);
    out["sni"] = std::string(mask.sni);
    // For autoMask the record ends at sni: its empty countryCode and sni are still written, as "".
    if (!mask.shortId.empty()) out["shortId"] = std::string(mask.shortId);
    return out;
}

}  // namespace velmo::tunnel
