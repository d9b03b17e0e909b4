#include "account/token_store.h"

#include "common/files.h"
#include "common/json.h"

namespace velmo {

TokenStore::TokenStore(AppDir& appDir) : appDir_(appDir) {}

TokenPair TokenStore::loadTokens() {
    std::lock_guard lock(mutex_);
    if (!cache_.access.empty()) return cache_;
    auto text = readFile(path());
    if (!text) return TokenPair{};
    auto parsed = readJson(*text);
    if (!parsed) return cache_;
    // Each member on its own, so that one of the wrong type does not cost the other.
    JsonFields(*parsed).read("access", cache_.access);
    JsonFields(*parsed).read("refresh", cache_.refresh);
    return cache_;
}

void TokenStore::saveTokens(std::string access, std::string refresh) {
    std::lock_guard fileLock(fileMutex_);
    JsonRecord record;
    record["access"] = access;
    record["refresh"] = refresh;
    {
        std::lock_guard lock(mutex_);
        cache_ = TokenPair{std::move(access), std::move(refresh)};
    }
    (void)appDir_.ensure();  // a failure shows up as the write error below
    // A pair that cannot be written is still this run's; the next start signs in again.
    (void)writeFileAtomic(path(), toJson(record), 0600);
}

}  // namespace velmo
