#pragma once
// Paths and environment values as UTF-8 text.
//
// The client keeps all text in UTF-8. std::filesystem::path(std::string) and path::string()
// read and write the bytes in the system's narrow encoding, which on Windows is the ANSI code
// page, and std::getenv answers in that code page too; so a path or a value with letters
// outside it (a Cyrillic user name, a folder with such a name) is garbled on the way. These go
// through UTF-8 on every platform: on POSIX they are the bytes as they are.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// The path that the UTF-8 text names. Invalid sequences become U+FFFD on Windows; on POSIX the
// bytes are kept as they are.
std::filesystem::path pathFromUtf8(std::string_view utf8);

// The path as UTF-8 text, for a file operation's argument, a log line or a reply.
std::string pathToUtf8(const std::filesystem::path& path);

// The environment variable `name` as UTF-8; nullopt when it is not set (an empty value is "").
std::optional<std::string> environmentText(const char* name);

}  // namespace velmo
