#include "api/launch_codes.h"

#include <algorithm>

#include "api/api_token.h"

namespace velmo::api {

std::string LaunchCodes::issue() {
    auto fresh = ApiToken::generate();  // the same random hex as a token, for another use
    if (!fresh) return {};
    std::lock_guard lock(mutex_);
    if (pending_.size() >= kMaxPending) pending_.erase(pending_.begin());
    pending_.push_back({fresh->hex(), clock_.monotonicNow()});
    return fresh->hex();
}

bool LaunchCodes::redeem(std::string_view code) {
    std::lock_guard lock(mutex_);
    const auto now = clock_.monotonicNow();
    // Expired codes go first, whoever asks.
    std::erase_if(pending_, [&](const Pending& p) { return now - p.issued >= kLifetime; });
    // Every pending code is compared in full, in constant time, so the answer's timing tells
    // nothing about how close a guess came.
    auto found = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if (ApiToken::fromHex(it->hex).matches(code)) found = it;
    if (found == pending_.end()) return false;
    pending_.erase(found);
    return true;
}

}  // namespace velmo::api
