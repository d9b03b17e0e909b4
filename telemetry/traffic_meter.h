#pragma once
// The traffic meter: while a connection is up it keeps one stream open to the engine's
// Clash-compatible "/traffic" API and turns its lines ({"up":N,"down":N}, one a second) into
// the current rates and the totals since the meter was last zeroed.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/controller_key.h"
#include "common/http_client.h"
#include "common/json.h"

namespace velmo {

struct TrafficSnapshot {
    std::int64_t up = 0;         // bytes per second, from the last line
    std::int64_t down = 0;       // bytes per second, from the last line
    std::int64_t totalUp = 0;    // bytes since the counters were last zeroed
    std::int64_t totalDown = 0;  // bytes since the counters were last zeroed

    bool operator==(const TrafficSnapshot&) const = default;
};

// The "/api/traffic" reply: downlinkBps, downlinkTotal, uplinkBps, uplinkTotal.
JsonRecord trafficToJson(const TrafficSnapshot& s);

struct TrafficMeterOptions {
    // The engine's traffic stream (controller 127.0.0.1:9091), and the key it asks for (none:
    // no key is sent).
    std::string url = "http://127.0.0.1:9091/traffic";
    const ControllerKey* key = nullptr;
    std::chrono::milliseconds firstWait{3000};  // after a start, before the first attempt
    std::chrono::milliseconds reopenWait{500};  // after a stream that was open ended
    std::chrono::milliseconds retryWait{2000};  // after an attempt that could not connect
    std::size_t maxLineBytes = 64 * 1024;       // a longer line ends the stream
    int maxLinesPerSecond = 8;                  // a stream that floods is read no faster
};

class TrafficMeter {
public:
    // `direct` must be the direct transport (never a proxy). Waits run on `clock`.
    TrafficMeter(HttpClient& direct, Clock& clock, TrafficMeterOptions options = {});
    // Stops the meter and joins every meter thread.
    ~TrafficMeter();
    TrafficMeter(const TrafficMeter&) = delete;
    TrafficMeter& operator=(const TrafficMeter&) = delete;

    // Stops any running meter, zeroes the counters and starts a new meter thread; returns at once.
    void startTrafficPoller();
    // Raises the running meter's stop signal, if any; returns at once (the thread ends at its
    // next line or wait and is joined later). Harmless when nothing runs or when called twice.
    void stopTrafficPoller();
    // Sets all four counters to 0.
    void clearTrafficStats();
    // The four counters, read together.
    TrafficSnapshot getTrafficSnapshot() const;

    // Applies one line of the stream to the counters, as the meter thread does; false when the
    // line was skipped (empty, not a JSON object with integer "up" and "down", or too long).
    bool applyTrafficLine(std::string_view line);

    // --- for tests and diagnostics
    // Meter threads that have not ended yet (stopped ones included until they end).
    int runningMeters() const;
    // Stream attempts made since construction (connections tried, successful or not).
    std::uint64_t streamAttempts() const;
    // Blocks until every stopped meter thread has ended and joins it.
    void joinStoppedMeters();

private:
    struct Meter {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void meterLoop(std::stop_token stop);
    // One stream attempt; true when a connection was made.
    bool streamOnce(std::stop_token stop);
    // True when the stream's address takes TCP connections now.
    bool controllerListening() const;
    bool applyLine(std::string_view line, const std::stop_token* stop);
    void retireCurrentLocked();
    void reapRetiredLocked();

    HttpClient& http_;
    Clock& clock_;
    const TrafficMeterOptions options_;

    mutable std::shared_mutex countersMutex_;  // guards counters_
    TrafficSnapshot counters_;

    // Guards current_ and retired_ (the stop signal handles). Lock order: metersMutex_, then
    // countersMutex_ (a start zeroes the counters while it swaps meters); the meter threads
    // take only countersMutex_.
    mutable std::mutex metersMutex_;
    std::optional<Meter> current_;
    std::vector<Meter> retired_;

    std::atomic<std::uint64_t> attempts_{0};
};

}  // namespace velmo
