// The machine's clocks: steady_clock for durations and waits, the system clock with the local
// time zone's offset for wall-clock stamps.

#include <condition_variable>
#include <mutex>

#include "common/clock.h"
#include "platform/local_offset.h"

namespace velmo {

namespace {

class SystemClock final : public Clock {
public:
    MonotonicTime monotonicNow() const override { return std::chrono::steady_clock::now(); }

    LocalTime localNow() const override {
        LocalTime t;
        const auto now = std::chrono::system_clock::now();
        t.utc = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
        t.offset = localUtcOffset(now);
        return t;
    }

    bool waitFor(std::chrono::nanoseconds duration, std::stop_token stop) override {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // Nothing notifies cv but the stop request: the predicate turns true only on a stop.
        return !cv.wait_for(lock, stop, duration, [&] { return stop.stop_requested(); });
    }
};

}  // namespace

std::unique_ptr<Clock> makeSystemClock() { return std::make_unique<SystemClock>(); }

}  // namespace velmo
