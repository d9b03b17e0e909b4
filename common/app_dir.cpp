/*
 * Creates the directory under std::call_once, so concurrent callers wait for the attempt; `first`
 * is a local, so only the caller that ran it can get the error.
 */
#include "common/app_dir.h"

#include <system_error>

#include "platform/utf8_text.h"

namespace velmo {

Status AppDir::ensure() {
    bool first = false;
    std::call_once(once_, [&] {
        first = true;
        std::error_code ec;
        std::filesystem::create_directories(dir_, ec);
        if (ec) first_ = Error{"mkdir " + pathToUtf8(dir_) + ": " + ec.message()};
    });
    return first ? first_ : Status{};
}

}  // namespace velmo
