#pragma once
// The start-up log: vmvpn-debug.log in the temporary directory, one line per entry,
// "[YYYY-MM-DD HH:MM:SS] message" in local time, CR LF, appended across runs.

#include <filesystem>
#include <string_view>

namespace velmo {

class StartupLog {
public:
    explicit StartupLog(std::filesystem::path file) : file_(std::move(file)) {}

    // Appends one line with a single write; every failure is ignored.
    void write(std::string_view message) const;

    const std::filesystem::path& path() const { return file_; }

private:
    std::filesystem::path file_;
};

}  // namespace velmo
