#pragma once
// Trimming text at its edges: one helper for every reader of names, values and lines.

#include <string_view>

namespace velmo {

// Blanks: what separates words on a line, and around an HTTP header's value.
inline constexpr std::string_view kBlanks = " \t";
// Blanks and line ends, as header lines and the lines of a file may carry them.
inline constexpr std::string_view kBlanksAndLineEnds = " \t\r\n";
// Every white-space character of the C locale.
inline constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";

// `text` without the characters of `chars` at either end.
constexpr std::string_view trimmed(std::string_view text, std::string_view chars = kWhiteSpace) {
    const size_t begin = text.find_first_not_of(chars);
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(chars) - begin + 1);
}

// `text` without the characters of `chars` at its end.
constexpr std::string_view trimmedEnd(std::string_view text, std::string_view chars = kWhiteSpace) {
    const size_t end = text.find_last_not_of(chars);
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

}  // namespace velmo
