#include "common/base64.h"

#include "common/base64_codec.h"

namespace velmo {
namespace {

bool inAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string base64Encode(std::string_view bytes) { return encodeBase64Block(bytes); }

std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // The system's decoders forgive blanks and stray pads; only the strict form is handed on.
    size_t pads = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=') {
            // A pad may stand only in the last two places: "QQ==" passes, "Q===" fails at index 1
            // because 1 + 2 < 4.
            if (i + 2 < text.size()) return std::nullopt;
            ++pads;
        } else if (pads > 0 || !inAlphabet(text[i])) {
            return std::nullopt;
        }
    }
    return decodeBase64Block(text);
}

std::string base64UrlEncode(std::string_view bytes) {
    std::string out = base64Encode(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return out;
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
        else if (c == '+' || c == '/' || c == '=')
            return std::nullopt;
    }
    if (standard.size() % 4 == 1) return std::nullopt;
    standard.append((4 - standard.size() % 4) % 4, '=');
    return base64Decode(standard);
}

}  // namespace velmo
