#pragma once
// The device's identity towards the service: "win-" and 32 hex digits, made once and kept in
// device_id in the app data directory for good.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "common/app_dir.h"
#include "common/result.h"
#include "platform/random.h"

namespace velmo {

// Fills `out` with `n` bytes from a cryptographic source; false when the source fails.
using RandomBytes = std::function<bool(unsigned char* out, std::size_t n)>;

// 2·n lower-case hex digits from n random bytes; when the source fails, the current time in
// nanoseconds since the Unix epoch, in decimal.
std::string randomHex(std::size_t n, const RandomBytes& source = systemRandomBytes);

class DeviceIdentity {
public:
    explicit DeviceIdentity(AppDir& appDir, RandomBytes random = systemRandomBytes);

    // The stored id (white space around it trimmed), or a new one, stored with mode 0600 before
    // it is returned. A failed store is returned as the error and leaves no id behind.
    Result<std::string> getDeviceID();

    std::filesystem::path path() const { return appDir_.file("device_id"); }

private:
    AppDir& appDir_;
    RandomBytes random_;
    std::mutex mutex_;  // serialises read-or-create, so that two first callers agree on one id
};

}  // namespace velmo
