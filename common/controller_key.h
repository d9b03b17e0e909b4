#pragma once
// The key to the engine's control API (its Clash-compatible API on 127.0.0.1:9091), which every
// local program could otherwise read: the traffic stream and, on the real engine, every
// destination under "/connections". A new key is made at each connect, written into the
// engine's configuration, and sent by everything in the client that asks the API. Never logged.
//
// Thread-safe: set by the connect sequence, read by the traffic meter and the tunnel check.

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace velmo {

class ControllerKey {
public:
    void set(std::string secret);
    std::string secret() const;
    // ("Authorization", "Bearer <secret>"), or nullopt while no key is set.
    std::optional<std::pair<std::string, std::string>> header() const;

private:
    mutable std::mutex mutex_;  // guards secret_
    std::string secret_;
};

}  // namespace velmo
