#pragma once
// A blocking system lookup (the resolver has no time limit of its own), waited for until a
// deadline at most.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/result.h"

namespace velmo {

// Runs `call(T** result)`, which blocks for as long as the system takes and returns 0 with a
// result or else an error code, on a thread of its own while the caller waits until `deadline`
// at most; a call that overruns finishes alone and hands its result to `release`. Errors read
// "<what>: <reason>", with `describe(code)` as the reason for an error code.
template <typename T, typename Call, typename Release, typename Describe>
Result<T*> lookupUntil(const std::string& what, std::chrono::steady_clock::time_point deadline, Call call,
                       Release release, Describe describe) {
    // One lookup, shared between the caller and the thread that runs it.
    struct Lookup {
        std::mutex mutex;  // guards the fields below
        std::condition_variable finished;
        bool done = false;
        bool abandoned = false;  // the caller gave up waiting: the thread frees the result
        int rc = 0;
        T* found = nullptr;
    };

    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, call, release] {
            T* result = nullptr;
            const int rc = call(&result);
            std::lock_guard lock(lookup->mutex);
            if (lookup->abandoned) {
                if (rc == 0) release(result);
                return;
            }
            lookup->rc = rc;
            lookup->found = rc == 0 ? result : nullptr;
            lookup->done = true;
            lookup->finished.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return Error{what + ": " + e.what()};
    }
    std::unique_lock lock(lookup->mutex);
    if (!lookup->finished.wait_until(lock, deadline, [&] { return lookup->done; })) {
        lookup->abandoned = true;
        return Error{what + ": timed out"};
    }
    if (lookup->rc != 0) return Error{what + ": " + describe(lookup->rc)};
    return lookup->found;
}

}  // namespace velmo
