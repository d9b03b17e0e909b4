/*
 * Keeps one key behind a mutex and hands out copies, so a header built earlier keeps its old key
 * after set().
 */
#include "common/controller_key.h"

namespace velmo {

void ControllerKey::set(std::string secret) {
    std::lock_guard lock(mutex_);
    secret_ = std::move(secret);
}

std::string ControllerKey::secret() const {
    std::lock_guard lock(mutex_);
    return secret_;
}

std::optional<std::pair<std::string, std::string>> ControllerKey::header() const {
    // secret() takes the lock itself; holding it here too would deadlock, as the mutex is not
    // recursive.
    std::string key = secret();
    if (key.empty()) return std::nullopt;
    return std::pair<std::string, std::string>{"Authorization", "Bearer " + key};
}

}  // namespace velmo
