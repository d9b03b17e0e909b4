// Pieces the fuzz targets share: a scratch folder per fuzz process and one fixture per target.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

namespace velmo::fuzz {

// <TMPDIR>/velmo-fuzz-<name>-<pid>, with an empty "app" folder inside for app data.
inline std::filesystem::path scratchDir(std::string_view name) {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path root = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
                                 ("velmo-fuzz-" + std::string(name) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "app");
    return root;
}

// The target's fixture: made at the first input, destroyed when the process exits, so its
// threads and files end with the run.
template <class Fixture>
Fixture& fixture() {
    static Fixture* made = [] {
        auto* f = new Fixture;
        std::atexit([] { delete made; });
        return f;
    }();
    return *made;
}

}  // namespace velmo::fuzz
