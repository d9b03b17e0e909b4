/*
 * Creates a uniquely named directory for each TempDir and removes it on destruction, while a
 * process-wide list keeps the paths, removed ones included.
 */
#include "tests/doubles/temp_dir.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "tests/doubles/processes.h"

namespace velmo::testing {

namespace {

struct MadeHere {
    std::mutex mutex;  // guards dirs
    std::vector<std::filesystem::path> dirs;
};

MadeHere& madeHere() {
    static MadeHere* made = new MadeHere;  // never destroyed: read at the very end of a run
    return *made;
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/velmo-test-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable buffer.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    std::lock_guard lock(madeHere().mutex);
    madeHere().dirs.push_back(path_);
}

TempDir::~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::filesystem::path> tempDirsMadeHere() {
    std::lock_guard lock(madeHere().mutex);
    return madeHere().dirs;
}

}  // namespace velmo::testing
