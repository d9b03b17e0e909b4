// ICO images as ARGB pixel rows: bitmap images of each depth made here, the PNG images of the
// client's own icon, and bytes that are no icon.

#include "platform/linux/ico_pixmaps.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace velmo {
namespace {

// Appends the low 16 bits of v, low byte first as ICO and BMP headers need: 40 becomes 28 00 in
// hex. Higher bits are dropped, so the value has to fit.
void put16(std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8 & 0xff));
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}

// A 2x2 bitmap image as an ICO holds it. `rows` are the XOR rows from the top (already padded
// to 4 bytes), `palette` BGRx entries, `mask` the AND mask's first byte of each row from the top.
std::string bitmap(int bits, std::vector<std::string> rows, std::string palette, std::vector<unsigned char> mask) {
    // The fields up to the palette make a 40-byte BITMAPINFOHEADER, and the 40 written first is
    // that same size. Image size and resolution may stay 0 for an uncompressed bitmap.
    std::string s;
    put32(s, 40);
    put32(s, 2);
    put32(s, 4);  // both halves
    put16(s, 1);
    put16(s, static_cast<std::uint32_t>(bits));
    put32(s, 0);
    put32(s, 0);
    put32(s, 0);
    put32(s, 0);
    put32(s, static_cast<std::uint32_t>(palette.size() / 4));
    put32(s, 0);
    s += palette;
    // Bitmap rows are stored from the bottom up, so both loops walk backwards and the tests can
    // list rows from the top.
    for (auto r = rows.rbegin(); r != rows.rend(); ++r) s += *r;
    // Two pixels need two mask bits, but a mask row is padded to 4 bytes. The braces build the
    // string from single chars, which keeps the zeros.
    for (auto m = mask.rbegin(); m != mask.rend(); ++m) s += std::string{static_cast<char>(*m), 0, 0, 0};
    return s;
}

// Lays out a 6-byte header, a 16-byte entry per image and then the image bytes in the same order.
// Each entry says 32 bits whatever the image holds; the true depth is in the image's own header.
std::string ico(const std::vector<std::string>& images) {
    std::string s;
    put16(s, 0);
    put16(s, 1);
    put16(s, static_cast<std::uint32_t>(images.size()));
    // The first image starts right after the directory: at 22 for one image, at 38 for two. Adding
    // the sizes in turn matches the order in which the images are appended below.
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (const auto& image : images) {
        s += std::string{2, 2, 0, 0};
        put16(s, 1);
        put16(s, 32);
        put32(s, static_cast<std::uint32_t>(image.size()));
        put32(s, offset);
        offset += static_cast<std::uint32_t>(image.size());
    }
    for (const auto& image : images) s += image;
    return s;
}

// Writes alpha first whatever the host byte order: 0x8000ff00 gives 80 00 ff 00.
std::string argb(std::initializer_list<std::uint32_t> pixels) {
    std::string s;
    for (auto p : pixels)
        for (int shift : {24, 16, 8, 0}) s.push_back(static_cast<char>(p >> shift & 0xff));
    return s;
}

TEST(IcoPixmaps, BitmapImagesOfEachDepth) {
    struct Case {
        const char* what;
        std::string image;
        std::string expected;  // ARGB of the 2x2 pixels, row by row from the top
    };
    // Pixels are BGRA in the file: 00 00 ff ff becomes 0xffff0000. Mask bits run from the high
    // one, so 0x40 hides the second pixel, clearing its alpha but keeping its colour. In the 4-bit
    // case 0x10 holds index 1, then 0: blue, hidden by mask 0x80, then red. The strings have
    // explicit lengths because they contain zero bytes.
    const std::vector<Case> cases = {
        {"32-bit: its alpha counts, the mask does not",
         bitmap(
             32,
             {std::string("\x00\x00\xff\xff\x00\xff\x00\x80", 8), std::string("\xff\x00\x00\xff\x00\x00\x00\x00", 8)},
             "", {0xc0, 0xc0}),
         argb({0xffff0000, 0x8000ff00, 0xff0000ff, 0x00000000})},
        {"32-bit without alpha: the mask hides",
         bitmap(
             32,
             {std::string("\x00\x00\xff\x00\x00\xff\x00\x00", 8), std::string("\xff\x00\x00\x00\x10\x20\x30\x00", 8)},
             "", {0x40, 0x00}),
         argb({0xffff0000, 0x0000ff00, 0xff0000ff, 0xff302010})},
        {"24-bit with the mask",
         bitmap(
             24,
             {std::string("\xff\xff\xff\x00\x00\x00\x00\x00", 8), std::string("\x00\x00\x00\x01\x02\x03\x00\x00", 8)},
             "", {0x00, 0x40}),
         argb({0xffffffff, 0xff000000, 0xff000000, 0x00030201})},
        {"8-bit palette",
         bitmap(8, {std::string("\x01\x00\x00\x00", 4), std::string("\x00\x01\x00\x00", 4)},
                std::string("\x00\x00\x00\x00\xff\xff\xff\x00", 8), {0x00, 0x00}),
         argb({0xffffffff, 0xff000000, 0xff000000, 0xffffffff})},
        {"4-bit palette",
         bitmap(4, {std::string("\x10\x00\x00\x00", 4), std::string("\x01\x00\x00\x00", 4)},
                std::string("\x00\x00\xff\x00\xff\x00\x00\x00", 8), {0x80, 0x00}),
         argb({0x000000ff, 0xffff0000, 0xffff0000, 0xff0000ff})},
        {"1-bit palette",
         bitmap(1, {std::string("\x80\x00\x00\x00", 4), std::string("\x40\x00\x00\x00", 4)},
                std::string("\x00\x00\x00\x00\xff\xff\xff\x00", 8), {0x00, 0x00}),
         argb({0xffffffff, 0xff000000, 0xff000000, 0xffffffff})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto images = iconPixmaps(ico({c.image}));
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].width, 2);
        EXPECT_EQ(images[0].height, 2);
        EXPECT_EQ(images[0].argb, c.expected);
    }
}

TEST(IcoPixmaps, TheClientIconsPngImages) {
    std::ifstream in(std::filesystem::path(VELMO_SOURCE_DIR) / "app" / "tray_icon.ico", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto images = iconPixmaps(bytes.str());
    std::vector<int> sizes;
    for (const auto& image : images) {
        sizes.push_back(image.width);
        EXPECT_EQ(image.height, image.width);
        ASSERT_EQ(image.argb.size(), static_cast<size_t>(image.width) * image.height * 4);
        // The top-left corner of the black square: opaque black, alpha first.
        EXPECT_EQ(image.argb.substr(0, 4), argb({0xff000000}));
    }
    // An icon file that cannot be read gives empty bytes, hence no images, and fails here. The
    // comparison also fixes the order, largest first.
    EXPECT_EQ(sizes, (std::vector<int>{256, 128, 64, 48, 32, 16}));
}

TEST(IcoPixmaps, WhatIsNoIconGivesNoImages) {
    const std::string good = bitmap(24, {std::string(8, '\0'), std::string(8, '\0')}, "", {0, 0});
    std::string truncated = ico({good});
    // The directory still claims 64 image bytes from offset 22, up to 86, but the file now ends at
    // 76.
    truncated.resize(truncated.size() - 10);
    std::string badPng = ico({std::string("\x89PNG\r\n\x1a\n", 8) + "not really"});
    // The header with nine entries would need 6 + 9 * 16 = 150 bytes and has 6.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"text", "hello, world"},
        {"a cursor file", std::string("\0\0\2\0\0\0", 6)},
        {"more entries than bytes", std::string("\0\0\1\0\x09\0", 6)},
        {"an image cut short", truncated},
        {"a broken PNG", badPng},
    };
    for (const auto& [what, bytes] : cases) EXPECT_TRUE(iconPixmaps(bytes).empty()) << what;
    // A broken image beside a good one: the good one stays.
    EXPECT_EQ(iconPixmaps(ico({std::string("\x89PNG\r\n\x1a\n", 8) + "xx", good})).size(), 1u);
}

}  // namespace
}  // namespace velmo
