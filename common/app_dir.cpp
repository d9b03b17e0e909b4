#include "common/app_dir.h"

#include <system_error>

#include "common/utf8_text.h"

namespace velmo {

Status AppDir::ensure() {
    bool first = false;
    std::call_once(once_, [&] {
        first = true;
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::create_directories(dir_, ec);
        if (ec) {
            first_ = Error{"mkdir " + pathToUtf8(dir_) + ": " + ec.message()};
            return;
        }
        // The user's alone, and so is an older copy's directory made open to all: nobody else
        // lists the files or reads what a file's own mode would let them. A link is left as
        // it is (its target is not ours to change).
        if (fs::symlink_status(dir_, ec).type() == fs::file_type::directory)
            fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace, ec);
    });
    return first ? first_ : Status{};
}

}  // namespace velmo
