#include "account/device_identity.h"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/trim.h"
#include "common/files.h"

namespace velmo {
std::string randomHex(std::size_t n, const RandomBytes& source) {
    std::vector<unsigned char> bytes(n);
    if (!source(bytes.data(), n)) {
        auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
        return std::to_string(ns.count());
    }
    constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0f];
    }
    return out;
}

DeviceIdentity::DeviceIdentity(AppDir& appDir, RandomBytes random) : appDir_(appDir), random_(std::move(random)) {}

Result<std::string> DeviceIdentity::getDeviceID() {
    std::lock_guard lock(mutex_);
    (void)appDir_.ensure();  // a failure shows up as the write error below
    if (auto stored = readFile(path())) {
        std::string_view id = trimmed(*stored);
        if (!id.empty()) return std::string(id);
    }
    std::string id = "win-" + randomHex(16, random_);
    if (Status written = writeFileAtomic(path(), id, 0600); !written) return Error{written.error()};
    return id;
}

}  // namespace velmo
