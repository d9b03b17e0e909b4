#include "common/utf8_text.h"

#include <cstdlib>

namespace velmo {

std::filesystem::path pathFromUtf8(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

std::string pathToUtf8(const std::filesystem::path& path) { return path.native(); }

std::optional<std::string> environmentText(const char* name) {
    const char* value = std::getenv(name);
    // Unset gives nullopt; set but empty gives an empty string.
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace velmo
