#pragma once
// Whole-file reads and crash-safe writes.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/file_system.h"

namespace velmo {

// Modes for files the client writes. Everything in the app data directory is the user's alone:
// secrets (tokens, device id, the engine configuration with its user id and passwords) and the
// rest too (the session history, the engine log, the port), so the default is private. Public
// is for what other programs of the desktop must read (the autostart entry).
inline constexpr FileMode kPublicFileMode = 0644;
inline constexpr FileMode kSecretFileMode = 0600;
inline constexpr FileMode kPrivateFileMode = 0600;
// The app data directory itself and the programs the client writes there.
inline constexpr FileMode kPrivateDirMode = 0700;
inline constexpr FileMode kPrivateProgramMode = 0700;

// Files the client reads hold settings, tokens, a configuration, a short history: a megabyte
// is far beyond any of them.
inline constexpr size_t kDefaultReadCap = size_t{1} << 20;

// Reads the whole file. Only a regular file of at most `cap` bytes is read; a link (never
// followed), a FIFO (never waited on), a device, a directory or a larger file is an error, which
// callers treat like a damaged file. The error text names the path and the reason.
Result<std::string> readFile(const std::filesystem::path& path, size_t cap = kDefaultReadCap);

// Replaces `path` with `content` so that a crash at any moment leaves either the old or the new
// content: write a temporary file beside it, flush it to disk, then rename it over the target.
// The new file gets `mode` (the process umask does not apply).
Status writeFileAtomic(const std::filesystem::path& path, std::string_view content, FileMode mode = kPrivateFileMode);

// Appends `content` with one write call, creating the file with `mode` if it is missing.
Status appendFile(const std::filesystem::path& path, std::string_view content, FileMode mode = kPrivateFileMode);

// The last `maxBytes` bytes of the file (all of it when shorter); the cut is by bytes.
Result<std::string> readFileTail(const std::filesystem::path& path, size_t maxBytes);

// Removes `relative` (a file or a whole tree) inside `dir` without leaving it: a link on the
// way is removed itself rather than entered, and links inside the tree are removed, not followed.
void removeInside(const std::filesystem::path& dir, const std::filesystem::path& relative);

// True for the name of a temporary file that writeFileAtomic leaves behind when the process
// is killed between creating it and renaming it: "<name>.tmp-<pid>-<hex>".
bool isLeftoverTempName(std::string_view fileName);
// Removes such leftovers directly inside `dir` (not below it). Returns how many were removed;
// failures are ignored. Run it at start, before anything of this run saves.
int removeLeftoverTempFiles(const std::filesystem::path& dir);

}  // namespace velmo
