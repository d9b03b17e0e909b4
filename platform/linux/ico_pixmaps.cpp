#include "platform/linux/ico_pixmaps.h"

#include <png.h>

#include <optional>

namespace velmo {
namespace {

constexpr int kMaxSide = 1024;  // larger images are not icons: left out

// The cast keeps bytes from 0x80 up from being sign-extended. These readers put the low byte
// first, as ICO and DIB fields are stored, and do no bounds check, so the caller must have checked
// the range.
std::uint32_t u8(std::string_view b, size_t at) { return static_cast<unsigned char>(b[at]); }
std::uint32_t u16(std::string_view b, size_t at) { return u8(b, at) | u8(b, at + 1) << 8; }
std::uint32_t u32(std::string_view b, size_t at) { return u16(b, at) | u16(b, at + 2) << 16; }

std::optional<IconPixmap> decodePng(std::string_view data) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // This reads only the PNG header, so the side limit below is applied before memory for the
    // pixels is allocated.
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return std::nullopt;
    if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
        png_image_free(&image);
        return std::nullopt;
    }
    // libpng's ARGB format is the bytes A, R, G, B per pixel: the host's order already.
    image.format = PNG_FORMAT_ARGB;
    IconPixmap out{static_cast<int>(image.width), static_cast<int>(image.height), {}};
    // The size macro depends on the format as well as the sides, so the format has to be set
    // first. At 4 bytes a pixel, the largest accepted image takes 1024 * 1024 * 4 bytes, or 4 MiB.
    out.argb.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 asks libpng for rows without padding, from the top, which is the layout
    // IconPixmap promises.
    if (!png_image_finish_read(&image, nullptr, out.argb.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

// A DIB as an ICO stores it: BITMAPINFOHEADER, palette, XOR bits bottom-up, then the 1-bit
// AND mask (bottom-up too). Its header's height counts both halves.
std::optional<IconPixmap> decodeBitmap(std::string_view data) {
    // The 40 bytes of a BITMAPINFOHEADER cover the fixed offsets read below, up to the palette
    // count at 32.
    if (data.size() < 40) return std::nullopt;
    const std::uint32_t headerSize = u32(data, 0);
    const auto width = static_cast<std::int32_t>(u32(data, 4));
    const auto doubleHeight = static_cast<std::int32_t>(u32(data, 8));
    const std::uint32_t bits = u16(data, 14), compression = u32(data, 16);
    // A header longer than 40 bytes is accepted, since the palette is located by headerSize. Only
    // uncompressed pixels are decoded.
    if (headerSize < 40 || headerSize > data.size() || compression != 0) return std::nullopt;
    if (width <= 0 || width > kMaxSide || doubleHeight <= 0 || doubleHeight / 2 > kMaxSide) return std::nullopt;
    const int height = doubleHeight / 2;
    // A stored height of 1 passes the test above but halves to 0.
    if (height == 0) return std::nullopt;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return std::nullopt;

    size_t paletteSize = 0;
    if (bits <= 8) {
        paletteSize = u32(data, 32);
        // A count of 0 means the full palette for the depth, and a count too large for the depth
        // is cut to that: 16 colours at 4 bits.
        if (paletteSize == 0 || paletteSize > (1u << bits)) paletteSize = 1u << bits;
    }
    const size_t paletteAt = headerSize;
    const size_t xorAt = paletteAt + 4 * paletteSize;
    // Rows are padded to a multiple of 4 bytes. A 16 by 16 image at 4 bits has rows of 64 bits, so
    // 8 bytes; with a 40-byte header and 16 colours the pixels start at 40 + 64 = 104 and the mask
    // at 104 + 8 * 16 = 232.
    const size_t xorStride = ((static_cast<size_t>(width) * bits + 31) / 32) * 4;
    const size_t andAt = xorAt + xorStride * static_cast<size_t>(height);
    const size_t andStride = ((static_cast<size_t>(width) + 31) / 32) * 4;
    // This one check covers the palette and the colour rows, so the pixel loop can read both
    // without further bounds checks.
    if (andAt > data.size()) return std::nullopt;
    // A 32-bit image may come without its mask (its alpha says everything).
    const bool hasMask = andAt + andStride * static_cast<size_t>(height) <= data.size();
    if (!hasMask && bits != 32) return std::nullopt;

    IconPixmap out{width, height, std::string(static_cast<size_t>(width) * height * 4, '\0')};
    bool anyAlpha = false;
    for (int y = 0; y < height; ++y) {
        const size_t row = xorAt + xorStride * static_cast<size_t>(height - 1 - y);
        for (int x = 0; x < width; ++x) {
            std::uint32_t a = 255, r = 0, g = 0, b = 0;
            if (bits == 32 || bits == 24) {
                const size_t at = row + static_cast<size_t>(x) * (bits / 8);
                b = u8(data, at);
                g = u8(data, at + 1);
                r = u8(data, at + 2);
                if (bits == 32) a = u8(data, at + 3);
            } else {
                const size_t bitAt = static_cast<size_t>(x) * bits;
                const std::uint32_t byte = u8(data, row + bitAt / 8);
                // The leftmost pixel sits in the highest bits of a byte. At 4 bits, x = 2 gives
                // bitAt 8 and a shift of 4, the high half of byte 1; x = 3 gives a shift of 0, the
                // low half.
                const std::uint32_t index = (byte >> (8 - bits - bitAt % 8)) & ((1u << bits) - 1);
                // A palette may be shorter than the depth allows, and an index past its end would
                // read pixel data as a colour, so the whole image is refused.
                if (index >= paletteSize) return std::nullopt;
                const size_t at = paletteAt + 4 * index;
                b = u8(data, at);
                g = u8(data, at + 1);
                r = u8(data, at + 2);
            }
            // Alpha that is 0 throughout counts as not in use; the mask, if there is one, then
            // decides what shows.
            if (bits == 32 && a != 0) anyAlpha = true;
            char* px = out.argb.data() + (static_cast<size_t>(y) * width + x) * 4;
            px[0] = static_cast<char>(a);
            px[1] = static_cast<char>(r);
            px[2] = static_cast<char>(g);
            px[3] = static_cast<char>(b);
        }
    }
    // The AND mask hides pixels, except for a 32-bit image whose alpha is in use.
    if (hasMask && !(bits == 32 && anyAlpha)) {
        for (int y = 0; y < height; ++y) {
            const size_t row = andAt + andStride * static_cast<size_t>(height - 1 - y);
            for (int x = 0; x < width; ++x) {
                // Mask bits also run from the high bit down: x = 10 is bit 5 of byte 1. A set bit
                // makes the pixel transparent.
                const bool hidden = (u8(data, row + static_cast<size_t>(x) / 8) >> (7 - x % 8)) & 1;
                out.argb[(static_cast<size_t>(y) * width + x) * 4] = static_cast<char>(hidden ? 0 : 255);
            }
        }
    }
    return out;
}

}  // namespace

std::vector<IconPixmap> iconPixmaps(std::string_view ico) {
    std::vector<IconPixmap> out;
    if (ico.size() < 6 || u16(ico, 0) != 0 || u16(ico, 2) != 1) return out;
    const size_t count = u16(ico, 4);
    if (6 + 16 * count > ico.size()) return out;
    for (size_t i = 0; i < count; ++i) {
        const size_t entry = 6 + 16 * i;
        const size_t length = u32(ico, entry + 8), offset = u32(ico, entry + 12);
        if (offset > ico.size() || length > ico.size() - offset || length < 8) continue;
        const std::string_view data = ico.substr(offset, length);
        auto image =
            data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8) ? decodePng(data) : decodeBitmap(data);
        if (image) out.push_back(std::move(*image));
    }
    return out;
}

}  // namespace velmo
