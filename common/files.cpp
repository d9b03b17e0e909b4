#include "common/files.h"

#include <system_error>

namespace velmo {

Result<std::string> readFile(const std::filesystem::path& path) { return readWholeFile(path); }

Status writeFileAtomic(const std::filesystem::path& path, std::string_view content, FileMode mode) {
    return replaceFileAtomically(path, content, mode);
}

Status appendFile(const std::filesystem::path& path, std::string_view content, FileMode mode) {
    return appendToFile(path, content, mode);
}

Result<std::string> readFileTail(const std::filesystem::path& path, size_t maxBytes) {
    return readWholeFile(path, maxBytes);
}

bool isLeftoverTempName(std::string_view name) {
    auto mark = name.rfind(kAtomicTempMark);
    if (mark == std::string_view::npos || mark == 0) return false;
    std::string_view rest = name.substr(mark + kAtomicTempMark.size());
    auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return false;
    for (char c : rest.substr(0, dash))
        if (c < '0' || c > '9') return false;
    for (char c : rest.substr(dash + 1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

int removeLeftoverTempFiles(const std::filesystem::path& dir) {
    int removed = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code kindError;
        if (!std::filesystem::is_regular_file(it->symlink_status(kindError))) continue;
        if (!isLeftoverTempName(it->path().filename().string())) continue;
        std::error_code removeError;
        if (std::filesystem::remove(it->path(), removeError)) ++removed;
    }
    return removed;
}

}  // namespace velmo
