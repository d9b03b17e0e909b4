#include "common/base64_codec.h"

#include <openssl/evp.h>

namespace velmo {

std::string encodeBase64Block(std::string_view bytes) {
    // Each started group of 3 bytes takes 4 characters, plus the NUL that EVP_EncodeBlock appends:
    // 5 bytes need 9, and the returned 8 drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::optional<std::string> decodeBase64Block(std::string_view text) {
    if (text.empty()) return std::string();
    size_t pads = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pads;
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // `TWE=` gives n = 3 and one pad, leaving 2 bytes.
    out.resize(static_cast<size_t>(n) - pads);  // the block decoder counts pads as zero bytes
    return out;
}

}  // namespace velmo
