#pragma once
// The device's token pair: cached in memory and kept in tokens.json (mode 0600) across runs.

#include <filesystem>
#include <mutex>
#include <string>

#include "common/app_dir.h"

namespace velmo {

struct TokenPair {
    std::string access;   // JWT access token; empty: none
    std::string refresh;  // JWT refresh token; empty: none

    bool operator==(const TokenPair&) const = default;
};

class TokenStore {
public:
    explicit TokenStore(AppDir& appDir);

    // The cached pair; while the cache holds no access token, tokens.json is read into it first
    // (a file that cannot be read gives nothing; members that read cleanly are kept even when
    // others do not). Never fails.
    TokenPair loadTokens();

    // Replaces the cache and rewrites tokens.json. A failed write is ignored: the pair is still
    // used from memory for the rest of the run.
    void saveTokens(std::string access, std::string refresh);

    std::filesystem::path path() const { return appDir_.file("tokens.json"); }

private:
    AppDir& appDir_;
    std::mutex fileMutex_;  // serialises saves, so the file always ends with the last pair cached
    std::mutex mutex_;      // guards cache_; also held across the file read in loadTokens
    TokenPair cache_;
};

}  // namespace velmo
