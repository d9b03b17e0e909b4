/*
 * Adds size limits, path checks and cleanup on top of the system's file operations. Reads and
 * writes pass through to those operations, with readFile() turning an oversized file into an
 * error. The removing functions look at links themselves, not at their targets, and ignore errors
 * from the file system.
 */
#include "common/files.h"

#include <system_error>

#include "common/utf8_text.h"

namespace velmo {

Result<std::string> readFile(const std::filesystem::path& path, size_t cap) {
    // One byte more than allowed tells a file at the cap from a larger one, and only that much
    // of a huge file is ever held.
    auto content = readWholeFile(path, cap + 1);
    // With a cap of 100, up to 101 bytes were asked for: 100 is a file that just fits, 101 one
    // that is too large.
    if (content && content->size() > cap)
        return Error{"read " + pathToUtf8(path) + ": larger than " + std::to_string(cap) + " bytes"};
    return content;
}

void removeInside(const std::filesystem::path& dir, const std::filesystem::path& relative) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path at = dir;
    for (const auto& part : relative.parent_path()) {
        // A part that could lead out of `dir` ends the call with nothing removed.
        if (part.empty() || part == "." || part == ".." || part == part.root_path()) return;
        at /= part;
        // symlink_status describes the link itself, so a link to a directory is caught before the
        // walk enters it. A missing directory ends the walk below.
        const auto kind = fs::symlink_status(at, ec).type();
        if (kind == fs::file_type::symlink) {
            fs::remove(at, ec);  // what it points at is not ours
            return;
        }
        if (kind != fs::file_type::directory) return;
    }
    if (relative.filename().empty() || relative.filename() == "..") return;
    fs::remove_all(at / relative.filename(), ec);  // does not follow links inside the tree
}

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
    // The last mark counts, as the target's own name may contain one. In "a.json.tmp-412-9af" the
    // rest is "412-9af", split at its first dash into decimal and lower-case hex digits.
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
    // increment(ec) reports a failure instead of throwing; the loop then ends and the count so far
    // is returned.
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code kindError;
        // The link's own status is asked for, so a link with a matching name is left in place.
        if (!std::filesystem::is_regular_file(it->symlink_status(kindError))) continue;
        if (!isLeftoverTempName(pathToUtf8(it->path().filename()))) continue;
        std::error_code removeError;
        if (std::filesystem::remove(it->path(), removeError)) ++removed;
    }
    return removed;
}

}  // namespace velmo
