#include "platform/linux/kioslaverc.h"

#include <algorithm>

#include "common/trim.h"

namespace velmo::kconfig {
namespace {

// A line's blanks, and the carriage return of a file written with CRLF line ends.
constexpr std::string_view kLineBlanks = " \t\r";

struct Line {
    std::string_view body;    // without the line end
    std::string_view ending;  // "\n", "\r\n" or empty for a last line without one
};

// Bodies and endings joined in order give back the text byte for byte. "a\r\nb" becomes "a" with
// "\r\n" and "b" with no ending; a final line end does not add an empty line.
std::vector<Line> splitLines(std::string_view text) {
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            lines.push_back({text.substr(pos), {}});
            break;
        }
        // The test against pos keeps an empty line from looking at the character before its own
        // start, which at the beginning of the text would lie outside it.
        size_t bodyEnd = (nl > pos && text[nl - 1] == '\r') ? nl - 1 : nl;
        lines.push_back({text.substr(pos, bodyEnd - pos), text.substr(bodyEnd, nl + 1 - bodyEnd)});
        pos = nl + 1;
    }
    return lines;
}

// A group header: "[Name]", "[Outer][Inner]" for nested groups, "[Name][$i]" when locked.
struct Header {
    std::string name;  // nested names joined with '/', as a path
    bool locked = false;
};

std::optional<Header> parseHeader(std::string_view body) {
    std::string_view s = trimmed(body, kLineBlanks);
    if (s.empty() || s.front() != '[') return std::nullopt;
    Header header;
    while (!s.empty() && s.front() == '[') {
        size_t close = s.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view part = s.substr(1, close - 1);
        s = trimmed(s.substr(close + 1), kLineBlanks);
        if (part == "$i") {
            header.locked = true;
        } else {
            if (!header.name.empty() || header.locked) header.name += '/';
            header.name += part;
        }
    }
    return header;
}

struct KeyLine {
    std::string_view key;
    std::string_view locale;  // "de" of "key[de]"; empty for a plain entry
    std::string_view flags;   // "ei" of "key[$ei]"
    std::string_view value;   // raw, trimmed
};

std::optional<KeyLine> parseKeyLine(std::string_view body) {
    std::string_view s = trimmed(body, kLineBlanks);
    if (s.empty() || s.front() == '#' || s.front() == '[') return std::nullopt;
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    KeyLine line;
    std::string_view key = trimmed(s.substr(0, eq), kLineBlanks);
    line.value = trimmed(s.substr(eq + 1), kLineBlanks);
    size_t bracket = key.find('[');
    line.key = trimmed(key.substr(0, bracket), kLineBlanks);
    while (bracket != std::string_view::npos) {
        size_t close = key.find(']', bracket);
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view part = key.substr(bracket + 1, close - bracket - 1);
        if (!part.empty() && part.front() == '$')
            line.flags = part.substr(1);
        else
            line.locale = part;
        bracket = key.find('[', close);
    }
    if (line.key.empty()) return std::nullopt;
    return line;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Undoes the escapes in a raw value. A lone backslash at the end stays as it is, and an unknown
// escape loses its backslash.
std::string unescape(std::string_view raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            out += raw[i];
            continue;
        }
        char c = raw[++i];
        switch (c) {
            case 's': out += ' '; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 'x':
                // Here i is at the x, so both digits must lie within the value: "\x41" gives "A".
                // With fewer than two hex digits the two characters are kept literally and reading
                // goes on after them.
                if (i + 2 < raw.size() && isHex(raw[i + 1]) && isHex(raw[i + 2])) {
                    out += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
                    i += 2;
                } else {
                    out += "\\x";
                }
                break;
            default: out += c; break;  // "\\", "\;", "\,"
        }
    }
    return out;
}

std::string escape(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c == ' ' && (i == 0 || i + 1 == value.size()))
            out += "\\s";
        else
            out += c;
    }
    return out;
}

// The lines of the file as KConfig sees them: which group each key line is in, and locks.
struct Parsed {
    std::vector<Line> lines;
    bool fileLocked = false;             // "[$i]" before the first group
    std::vector<std::string> lineGroup;  // the group of each line ("" before the first header)
    std::vector<bool> groupLocked;       // the line's section is locked
    std::vector<std::optional<KeyLine>> keys;
};

Parsed parse(std::string_view text) {
    Parsed p;
    p.lines = splitLines(text);
    std::string group;
    bool locked = false;
    bool seenHeader = false;
    for (const Line& line : p.lines) {
        std::optional<KeyLine> key;
        if (auto header = parseHeader(line.body)) {
            // A bare [$i] locks the file only while no group has been opened; after that it is
            // handled like any other header.
            if (header->name.empty() && header->locked && !seenHeader) {
                p.fileLocked = true;
            } else {
                group = header->name;
                locked = header->locked;
                seenHeader = true;
            }
        } else {
            key = parseKeyLine(line.body);
        }
        // Stored after the header is handled, so a header line belongs to the group it opens. A
        // group with no entries can therefore still be found by its header.
        p.lineGroup.push_back(group);
        p.groupLocked.push_back(locked);
        p.keys.push_back(key);
    }
    return p;
}

// The index of the line KDE programs take `key` of `group` from.
std::optional<size_t> effectiveLine(const Parsed& p, std::string_view group, std::string_view key) {
    std::optional<size_t> found;
    for (size_t i = 0; i < p.lines.size(); ++i) {
        const auto& k = p.keys[i];
        // A translated entry such as "key[de]" does not stand in for the plain one.
        if (!k || p.lineGroup[i] != group || k->key != key || !k->locale.empty()) continue;
        // The search goes on after a match, so of several unlocked entries the last one counts,
        // even when the group appears in more than one place.
        found = i;
        // An entry locked with "[$i]" is final: later ones are not read.
        if (k->flags.find('i') != std::string_view::npos) break;
    }
    return found;
}

}  // namespace

std::optional<std::string> readEntry(std::string_view text, std::string_view group, std::string_view key) {
    Parsed p = parse(text);
    auto i = effectiveLine(p, group, key);
    if (!i) return std::nullopt;
    // An entry with nothing after the equals sign gives an empty string, which is distinct from no
    // entry at all.
    return unescape(p.keys[*i]->value);
}

Result<std::string> writeEntries(std::string_view text, std::string_view group,
                                 const std::vector<std::pair<std::string, std::string>>& entries) {
    Parsed p = parse(text);
    if (p.fileLocked) return Error{"the file is locked with [$i]"};
    std::optional<size_t> lastSectionEnd;  // the line after which new keys of the group go
    for (size_t i = 0; i < p.lines.size(); ++i) {
        if (p.lineGroup[i] != group) continue;
        if (p.groupLocked[i]) return Error{"the group [" + std::string(group) + "] is locked with [$i]"};
        if (!trimmed(p.lines[i].body, kLineBlanks).empty()) lastSectionEnd = i;
    }

    // The line end of the file: the first line's, else LF.
    std::string ending = "\n";
    if (!p.lines.empty() && !p.lines.front().ending.empty()) ending = std::string(p.lines.front().ending);

    std::vector<std::optional<std::string>> replaced(p.lines.size());
    std::string added;
    for (const auto& [key, value] : entries) {
        std::string line = key + "=" + escape(value);
        if (auto i = effectiveLine(p, group, key)) {
            if (p.keys[*i]->flags.find('i') != std::string_view::npos)
                return Error{"the entry " + key + " is locked with [$i]"};
            replaced[*i] = line;
        } else {
            added += line + ending;
        }
    }

    std::string out;
    out.reserve(text.size() + added.size() + 64);
    for (size_t i = 0; i < p.lines.size(); ++i) {
        out += replaced[i] ? std::string_view(*replaced[i]) : p.lines[i].body;
        out += p.lines[i].ending;
        if (lastSectionEnd && i == *lastSectionEnd && !added.empty()) {
            if (p.lines[i].ending.empty()) out += ending;
            out += added;
            added.clear();
        }
    }
    if (!added.empty()) {
        if (!out.empty() && out.back() != '\n') out += ending;
        if (!out.empty() && !trimmed(p.lines.back().body, kLineBlanks).empty()) out += ending;
        out += "[" + std::string(group) + "]" + ending + added;
    }
    return out;
}

}  // namespace velmo::kconfig
