#include "api/api_token.h"

#include "common/files.h"
#include "platform/random.h"

namespace velmo::api {

Result<ApiToken> ApiToken::generate() {
    std::string hex = systemRandomHex(kBytes);
    if (hex.empty()) return Error{"the system's random source failed"};
    return ApiToken(std::move(hex));
}

bool ApiToken::matches(std::string_view candidate) const {
    // Every character of the token is looked at whatever the candidate holds; only its length,
    // which is no secret, decides anything early.
    unsigned diff = candidate.size() == hex_.size() ? 0u : 1u;
    for (std::size_t i = 0; i < hex_.size(); ++i) {
        const unsigned char c = i < candidate.size() ? static_cast<unsigned char>(candidate[i]) : 0;
        diff |= static_cast<unsigned>(c ^ static_cast<unsigned char>(hex_[i]));
    }
    // Read through a volatile so that the loop is not cut short by the optimiser.
    volatile unsigned result = diff;
    return result == 0;
}

Status ApiToken::save(AppDir& appDir) const {
    (void)appDir.ensure();
    return writeFileAtomic(appDir.file(kFileName), hex_, kSecretFileMode);
}

std::string ApiToken::readSaved(AppDir& appDir) {
    (void)appDir.ensure();
    auto text = readFile(appDir.file(kFileName), 1024);
    if (!text) return {};
    // Written without a line end; one added by hand is forgiven.
    std::string token = std::move(*text);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
    return token;
}

}  // namespace velmo::api
