/*
 * Turns a UTF-8 domain name into its lower-case ASCII form by way of UTF-16 and the system's
 * IdnToAscii, so "bücher.example" becomes "xn--bcher-kva.example". Empty names, names over 1024
 * bytes, invalid UTF-8 and names the system refuses give nullopt.
 */
#include "platform/idna.h"

#include <windows.h>

#include <climits>

namespace velmo {

std::optional<std::string> domainToAscii(std::string_view utf8Name) {
    if (utf8Name.empty() || utf8Name.size() > 1024) return std::nullopt;
    const int inLength = static_cast<int>(utf8Name.size());
    const int wideLength = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8Name.data(), inLength, nullptr, 0);
    if (wideLength <= 0) return std::nullopt;
    std::wstring wide(static_cast<size_t>(wideLength), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8Name.data(), inLength, wide.data(), wideLength);

    // The input length is passed explicitly, so the counted result has no terminator, and a NUL
    // found below is part of the name.
    const int asciiLength = IdnToAscii(0, wide.data(), wideLength, nullptr, 0);
    if (asciiLength <= 0) return std::nullopt;
    std::wstring ascii(static_cast<size_t>(asciiLength), L'\0');
    if (IdnToAscii(0, wide.data(), wideLength, ascii.data(), asciiLength) != asciiLength) return std::nullopt;

    std::string out;
    out.reserve(ascii.size());
    for (wchar_t c : ascii) {
        if (c == 0 || c > 0x7F) return std::nullopt;
        out += static_cast<char>(c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c);
    }
    return out;
}

}  // namespace velmo
