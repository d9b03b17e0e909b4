#pragma once
// The images of an ICO file as the pixel rows a StatusNotifierItem host draws: 32-bit ARGB,
// one pixel after another, each in network byte order (A, R, G, B).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

struct IconPixmap {
    int width = 0;
    int height = 0;
    std::string argb;  // width * height * 4 bytes, row by row from the top
};

// Every image the ICO file holds, in its directory's order. Images stored as PNG and as
// bitmaps (32-bit with alpha; 24-bit, 8-, 4- and 1-bit with a palette, all with the AND mask)
// are decoded; an image that cannot be decoded is left out. Empty when the bytes are not an
// ICO file.
std::vector<IconPixmap> iconPixmaps(std::string_view ico);

}  // namespace velmo
