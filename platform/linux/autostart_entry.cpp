#include "platform/linux/autostart_entry.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "common/files.h"
#include "common/utf8_text.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr FileMode kEntryMode = 0644;

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool wellFormedUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        // min is the smallest code point that needs this sequence length; a smaller result is an
        // overlong form.
        unsigned min = 0, code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if ((lead & 0xe0) == 0xc0) {
            extra = 1, min = 0x80, code = lead & 0x1f;
        } else if ((lead & 0xf0) == 0xe0) {
            extra = 2, min = 0x800, code = lead & 0x0f;
        } else if ((lead & 0xf8) == 0xf0) {
            extra = 3, min = 0x10000, code = lead & 0x07;
        } else {
            return false;
        }
        // For a two-byte sequence extra is 1, so a lead byte in the last position is refused
        // before the loop reads past the end.
        if (i + extra >= text.size()) return false;  // cut short
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            // Each continuation byte adds six bits: d1 80 starts as 0x11 and becomes 0x440.
            code = (code << 6) | (next & 0x3f);
        }
        // For example, c0 80 decodes to 0, below its min of 0x80, and is refused.
        if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

Result<std::string> desktopExecValue(const fs::path& program) {
    const std::string path = pathToUtf8(program);
    if (!wellFormedUtf8(path)) return Error{"autostart: the program path is not UTF-8 text: " + path};
    for (char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n' && c != '\t' && c != '\r') || byte == 0x7f)
            return Error{"autostart: the program path holds a control character: " + path};
    }
    // Each argument in double quotes: inside them ", `, $ and \ take a backslash.
    auto quoted = [](std::string_view text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
            out += c;
        }
        return out + '"';
    };
    // GLib takes an entry only when the program its Exec names exists, and looks for it before
    // it turns %% back into %: a program whose path holds a % is therefore started through sh,
    // which GLib finds, with the path as an argument of its own.
    std::string argument =
        path.find('%') == std::string::npos ? quoted(path) : "sh -c " + quoted("exec \"$0\"") + " " + quoted(path);
    // Then the Exec key's own rule (a literal % is %%) and the file's string escapes.
    std::string value;
    for (char c : argument) {
        switch (c) {
            case '%': value += "%%"; break;
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            default: value += c;
        }
    }
    return value;
}

fs::path autostartFolder(const std::optional<std::string>& configHome, const std::optional<std::string>& home) {
    if (configHome && !configHome->empty()) {
        fs::path base = pathFromUtf8(*configHome);
        // A relative XDG_CONFIG_HOME is ignored and the choice falls through to HOME.
        if (base.is_absolute()) return base / "autostart";
    }
    if (home && !home->empty()) return pathFromUtf8(*home) / ".config" / "autostart";
    return {};
}

Status AutostartEntry::set(const fs::path& program) {
    if (folder_.empty()) return Error{"autostart: no config folder (neither XDG_CONFIG_HOME nor HOME is set)"};
    auto exec = desktopExecValue(program);
    if (!exec) return Error{exec.error()};
    std::error_code ec;
    const auto kind = fs::status(folder_, ec).type();  // a link to a folder is a folder
    if (kind != fs::file_type::not_found && kind != fs::file_type::directory && kind != fs::file_type::none)
        return Error{"autostart folder " + pathToUtf8(folder_) + " is not a folder"};
    fs::create_directories(folder_, ec);
    if (ec) return Error{"autostart folder " + pathToUtf8(folder_) + ": " + ec.message()};
    const std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=VELMO VPN\n"
        "Exec=" +
        *exec +
        "\n"
        "Icon=velmo-vpn\n"
        "X-GNOME-Autostart-enabled=true\n"
        "Terminal=false\n";
    return replaceFileAtomically(file(), entry, kEntryMode);
}

Status AutostartEntry::remove() {
    if (folder_.empty()) return {};  // nowhere an entry could have been written
    // ENOTDIR means that a part of the path is not a folder, so no entry can exist there either.
    if (::unlink(file().c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
    return Error{"remove " + pathToUtf8(file()) + ": " + std::strerror(errno)};
}

Result<std::optional<std::string>> AutostartEntry::read() {
    if (folder_.empty()) return std::optional<std::string>{};
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as an entry and goes on to
    // readFile instead of passing for a missing one.
    if (fs::symlink_status(file(), ec).type() == fs::file_type::not_found) return std::optional<std::string>{};
    auto text = readFile(file());
    if (!text) return Error{text.error()};
    // The Exec key of the [Desktop Entry] group.
    bool inEntry = false;
    size_t at = 0;
    while (at < text->size()) {
        size_t end = text->find('\n', at);
        if (end == std::string::npos) end = text->size();
        std::string_view line(text->data() + at, end - at);
        at = end + 1;
        if (line.starts_with("[")) {
            // Any other group header ends the group, so an Exec key in a later action group is not
            // taken for the entry's own.
            inEntry = line == "[Desktop Entry]";
        } else if (inEntry && line.starts_with("Exec=")) {
            return std::optional<std::string>{std::string(line.substr(5))};
        }
    }
    return std::optional<std::string>{};
}

}  // namespace velmo
