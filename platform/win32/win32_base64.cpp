#include "common/base64_codec.h"

#include <windows.h>
#include <wincrypt.h>

namespace velmo {

std::string encodeBase64Block(std::string_view bytes) {
    if (bytes.empty()) return {};
    const auto* in = reinterpret_cast<const BYTE*>(bytes.data());
    const auto inLength = static_cast<DWORD>(bytes.size());
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD size = 0;  // in: room, out: characters written (the count with the terminator on the first call)
    if (!CryptBinaryToStringA(in, inLength, flags, nullptr, &size) || size == 0) return {};
    std::string out(size, '\0');
    if (!CryptBinaryToStringA(in, inLength, flags, out.data(), &size)) return {};
    // Three bytes report a size of 5 above, then 4 here, so this cuts the terminator off.
    out.resize(size);
    return out;
}

std::optional<std::string> decodeBase64Block(std::string_view text) {
    if (text.empty()) return std::string();
    const auto inLength = static_cast<DWORD>(text.size());
    DWORD size = 0;
    if (!CryptStringToBinaryA(text.data(), inLength, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr))
        return std::nullopt;
    std::string out(size, '\0');
    if (!CryptStringToBinaryA(text.data(), inLength, CRYPT_STRING_BASE64, reinterpret_cast<BYTE*>(out.data()), &size,
                              nullptr, nullptr))
        return std::nullopt;
    out.resize(size);
    return out;
}

}  // namespace velmo
