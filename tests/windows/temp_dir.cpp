// TempDir for the Windows test programs: a fresh folder under the user's temporary folder
// (GetTempPathW through std::filesystem), with a random name, removed with everything in it.

#include "tests/doubles/temp_dir.h"

#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velmo::testing {

TempDir::TempDir() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) throw std::runtime_error("no temporary folder: " + ec.message());
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "velmo-test-%08x", static_cast<unsigned>(random()));
        std::filesystem::path candidate = base / name;
        // create_directory answers false (without an error) when the name is already taken.
        if (std::filesystem::create_directory(candidate, ec) && !ec) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder under " + base.string());
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace velmo::testing
