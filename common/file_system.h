#pragma once
// The system's file operations the client's own file helpers (common/files.h) stand on. Each
// platform defines them in its own folder (platform/posix/posix_files.cpp,
// platform/win32/win32_files.cpp); they are free functions rather than members of Platform,
// as they keep no state and every helper can use them without a Platform object.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmo {

// Permission bits for a file the client creates (owner, group, others: 0644, 0600); a
// platform without such modes ignores them.
using FileMode = unsigned;

// Replaces `path` with `content` so that a crash at any moment leaves either the old or the
// new content: writes a temporary file beside it (named after it, ".tmp-" and a unique part),
// flushes it to disk, then renames it over the target. The new file gets `mode` exactly. A link
// at `path` is replaced, never followed. Temporary files of the same target that a killed
// process left behind are removed.
Status replaceFileAtomically(const std::filesystem::path& path, std::string_view content, FileMode mode);
// The same, with the content copied from the regular file `source` (a link to it is followed) a
// piece at a time, so that a large file is never held whole. A source that is not a regular file
// or holds more than `maxBytes` is an error, and `path` stays as it was.
Status replaceFileAtomicallyWithCopy(const std::filesystem::path& path, const std::filesystem::path& source,
                                     FileMode mode, size_t maxBytes);
// The name part that marks the temporary files of replaceFileAtomically.
inline constexpr std::string_view kAtomicTempMark = ".tmp-";
// Appends `content` in one write, creating the file with `mode` if it is missing. A link at
// `path` is not followed, a FIFO is never waited on, and what is not a regular file of this
// user is not written (errors).
Status appendToFile(const std::filesystem::path& path, std::string_view content, FileMode mode);
// The whole file, or its last `maxBytes` bytes when `maxBytes` is given. The file is opened
// without following a link and without waiting (a FIFO never blocks), and must be a regular
// file: a link, FIFO, device or directory is an error. At most about `maxBytes` are held while
// reading. Error texts name the operation, the path and the system's reason.
Result<std::string> readWholeFile(const std::filesystem::path& path, std::optional<size_t> maxBytes = std::nullopt);

// Success when nothing is at `path` or it is a regular file of this user; otherwise an error
// naming the path and what it is (a link, which is not followed; a FIFO, a directory; another
// user's file).
Status checkOwnRegularFile(const std::filesystem::path& path);

// True when this user may run the program at `path` (on Windows, where a file runs by its
// name, every file may).
bool isRunnableFile(const std::filesystem::path& path);

}  // namespace velmo
