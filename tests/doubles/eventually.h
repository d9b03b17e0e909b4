#pragma once

#include <chrono>
#include <thread>

namespace velmo::testing {

// The one wait of the test tree for a condition that another thread or process makes true:
// polls `done` (real time, bounded by `limit`, long enough for a sanitizer build) until it holds;
// whether it did.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

}  // namespace velmo::testing
