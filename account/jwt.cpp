#include "account/jwt.h"

#include <cstdint>

#include "common/json.h"

namespace velmo {
namespace {

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::string> decodeBase64Padded(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        int pads = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + static_cast<size_t>(k)];
            if (c == '=') {
                // Pad characters only at the very end, and only in the last two places.
                if (!last || k < 2) return std::nullopt;
                ++pads;
                v[k] = 0;
                continue;
            }
            if (pads > 0) return std::nullopt;  // data after a pad character
            v[k] = base64Value(c);
            if (v[k] < 0) return std::nullopt;
        }
        std::uint32_t group = static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        out += static_cast<char>(group >> 16 & 0xff);
        if (pads < 2) out += static_cast<char>(group >> 8 & 0xff);
        if (pads < 1) out += static_cast<char>(group & 0xff);
    }
    return out;
}

bool jwtExpired(std::string_view token, std::chrono::system_clock::time_point now) {
    size_t first = token.find('.');
    if (first == std::string_view::npos) return true;
    size_t second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return true;

    std::string payload(token.substr(first + 1, second - first - 1));
    for (char& c : payload) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    if (payload.size() % 4 == 2) payload += "==";
    if (payload.size() % 4 == 3) payload += "=";

    auto bytes = decodeBase64Padded(payload);
    if (!bytes) return false;  // an unreadable payload counts as not expired

    std::int64_t exp = 0;
    Status read = readJsonRecord(*bytes, [&](JsonFields& f) { f.read("exp", exp); });
    if (!read || exp == 0) return false;

    std::int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // now >= exp - margin, written so that no extreme exp can overflow.
    return nowSeconds + kExpiryMargin.count() >= exp;
}

}  // namespace velmo
