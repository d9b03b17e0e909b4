#include "common/app_dir.h"

#include <system_error>

namespace velmo {

Status AppDir::ensure() {
    bool first = false;
    std::call_once(once_, [&] {
        first = true;
        std::error_code ec;
        std::filesystem::create_directories(dir_, ec);
        if (ec) first_ = Error{"mkdir " + dir_.string() + ": " + ec.message()};
    });
    return first ? first_ : Status{};
}

}  // namespace velmo
