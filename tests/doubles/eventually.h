#pragma once

#include <chrono>
#include <thread>

namespace velmo::testing {

// Waits (real time, bounded by `limit`) until `done` holds; whether it did.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

}  // namespace velmo::testing
