#pragma once
// The key of one run of the client. Every "/api/..." request must carry it, so that only the
// user's own window, tools and a second copy of the client reach the local control API, and not
// any other local program or account. A fresh one is made from the system's cryptographic random
// source at each start and written to "api-token" in the app data directory (readable by the
// owner alone); the app window gets it in its page address's fragment.

#include <array>
#include <string>
#include <string_view>

#include "common/app_dir.h"
#include "common/result.h"

namespace velmo::api {

class ApiToken {
public:
    static constexpr std::size_t kBytes = 32;
    static constexpr std::string_view kFileName = "api-token";
    // The request header that carries it.
    static constexpr std::string_view kHeader = "X-Velmo-Token";
    // The query parameter that carries it where no header can be sent (the window-close beacon).
    static constexpr std::string_view kQueryParam = "token";

    // A new token from the system's random source; an error when the source fails.
    static Result<ApiToken> generate();
    // A given token (tests).
    static ApiToken fromHex(std::string hex) { return ApiToken(std::move(hex)); }

    // Lower-case hex of the 32 bytes: 64 characters.
    const std::string& hex() const { return hex_; }
    // Whether `candidate` is this token. Takes the same time wherever the first difference is.
    bool matches(std::string_view candidate) const;

    // Replaces "api-token" in the app data directory atomically, mode 0600.
    Status save(AppDir& appDir) const;
    // The token a running copy saved, or empty when there is none to read.
    static std::string readSaved(AppDir& appDir);

private:
    explicit ApiToken(std::string hex) : hex_(std::move(hex)) {}

    std::string hex_;
};

}  // namespace velmo::api
