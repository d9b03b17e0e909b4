#pragma once
// Text at the Win32 boundary: the client keeps UTF-8 everywhere and converts to UTF-16 only for
// the call itself, and back for what the system answers.

#include <filesystem>
#include <string>
#include <string_view>

namespace velmo::win32 {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring toWide(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string toUtf8(std::wstring_view wide);
// A path as UTF-8 (std::filesystem::path::string() would use the ANSI code page).
std::string pathText(const std::filesystem::path& path);
// The system's message for an error code, in English where the system has it, as
// "<text> (<code>)", without a trailing line break.
std::string errorText(unsigned long code);
// errorText of GetLastError().
std::string lastErrorText();

// One command-line argument quoted the way CommandLineToArgvW and the C runtime read it back.
std::wstring quoteArgument(const std::wstring& arg);

}  // namespace velmo::win32
