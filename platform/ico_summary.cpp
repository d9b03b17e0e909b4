/*
 * Reads an icon's directory straight from its bytes and reports what it lists as a JSON record.
 * Input whose header or directory does not fit gives an empty size list and "png" false.
 */
#include "platform/ico_summary.h"

#include <cstdint>

namespace velmo {

JsonRecord describeIcon(std::string_view ico) {
    JsonRecord out = JsonRecord::object();
    out["bytes"] = ico.size();
    auto u8 = [&](size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(ico[at])); };
    // ICO numbers are little-endian: bytes 01 00 read as 1.
    auto u16 = [&](size_t at) { return u8(at) | u8(at + 1) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    JsonRecord sizes = JsonRecord::array();
    bool allPng = true;
    if (ico.size() >= 6 && u16(0) == 0 && u16(2) == 1) {
        const size_t count = u16(4);
        // The whole directory must fit before any entry is read; two images need 6 + 16 * 2 = 38
        // bytes.
        if (6 + 16 * count <= ico.size()) {
            for (size_t i = 0; i < count; ++i) {
                const size_t entry = 6 + 16 * i;
                sizes.push_back(u8(entry) == 0 ? 256 : u8(entry));
                const size_t length = u32(entry + 8), offset = u32(entry + 12);
                // The offset is tested first so that the subtraction cannot wrap below zero.
                allPng = allPng && offset <= ico.size() && length <= ico.size() - offset && length >= 8 &&
                         ico.substr(offset, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
            }
        }
    }
    out["sizes"] = sizes;
    out["png"] = allPng && !sizes.empty();
    return out;
}

}  // namespace velmo
