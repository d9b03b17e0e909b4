#include "platform/random.h"

#include <algorithm>
#include <vector>

namespace velmo {

std::string systemRandomHex(std::size_t n) {
    std::vector<unsigned char> bytes(n);
    if (!systemRandomBytes(bytes.data(), n)) return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * n);
    for (unsigned char b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0x0f];
    }
    std::fill(bytes.begin(), bytes.end(), 0);
    return hex;
}

}  // namespace velmo
