#pragma once
// The app data directory: where every file of the client lives.

#include <filesystem>
#include <mutex>
#include <string_view>

#include "common/result.h"

namespace velmo {

class AppDir {
public:
    explicit AppDir(std::filesystem::path dir) : dir_(std::move(dir)) {}

    const std::filesystem::path& path() const { return dir_; }
    std::filesystem::path file(std::string_view name) const { return dir_ / name; }
    // The engine's log, vpn.log.
    std::filesystem::path engineLog() const { return file("vpn.log"); }

    // The first call creates the directory with its missing parents, makes it the user's alone
    // (mode 0700) and reports that result; every later call succeeds at once without touching
    // the disk.
    Status ensure();

private:
    std::filesystem::path dir_;
    std::once_flag once_;
    Status first_;
};

}  // namespace velmo
