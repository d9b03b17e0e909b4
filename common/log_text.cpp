#include "common/log_text.h"

namespace velmo {

namespace {
constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';
}  // namespace

std::string withoutTerminalEscapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c != kEsc) {
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) break;  // a lone ESC at the very end
        const char kind = text[i + 1];
        i += 2;
        if (kind == '[') {
            // Parameter and intermediate bytes, then one final byte in 0x40..0x7E.
            while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
            if (i < text.size()) ++i;
        } else if (kind == ']') {
            while (i < text.size() && text[i] != kBel &&
                   !(text[i] == kEsc && i + 1 < text.size() && text[i + 1] == '\\'))
                ++i;
            if (i < text.size()) i += text[i] == kBel ? 1 : 2;
        }
        // Any other ESC X is two bytes long, already passed.
    }
    return out;
}

}  // namespace velmo
