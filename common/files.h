#pragma once
// Whole-file reads and crash-safe writes.

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/result.h"

namespace velmo {

// Reads the whole file. The error text names the path and the system's reason.
Result<std::string> readFile(const std::filesystem::path& path);

// Replaces `path` with `content` so that a crash at any moment leaves either the old or the new
// content: write a temporary file beside it, flush it to disk, then rename it over the target.
// The new file gets `mode` (the process umask does not apply).
Status writeFileAtomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);

// Appends `content` with one write call, creating the file with `mode` if it is missing.
Status appendFile(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);

// The last `maxBytes` bytes of the file (all of it when shorter); the cut is by bytes.
Result<std::string> readFileTail(const std::filesystem::path& path, size_t maxBytes);
}  // namespace velmo
