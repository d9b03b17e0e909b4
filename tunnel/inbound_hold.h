#pragma once
// The engine's inbound address held by the client while the kill switch keeps the internet
// blocked. The system proxy then still points at 127.0.0.1:2080 with no engine there, and any
// local program (another user's among them) could bind the port and receive the user's
// requests, cookies and CONNECT host names. While held, the client owns the port: a plain HTTP
// request gets a short "blocked by VELMO" reply, anything else is closed at once. It lets go
// when the block ends or before a new engine starts.
//
// Thread-safe; `hold` and `release` may be called from any thread.

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/result.h"

namespace velmo::tunnel {

class InboundHold {
public:
    explicit InboundHold(std::string host = "127.0.0.1", unsigned short port = 2080);
    ~InboundHold();
    InboundHold(const InboundHold&) = delete;
    InboundHold& operator=(const InboundHold&) = delete;

    // Binds the address and answers what arrives, on a thread of its own. Holding already is
    // a success; a port someone else has taken is an error.
    Status hold();
    // Closes the listener and every connection it has; returns once the port is free.
    void release();
    bool held() const;

private:
    struct Listener;
    const std::string host_;
    const unsigned short port_;
    mutable std::mutex mutex_;  // guards listener_
    std::unique_ptr<Listener> listener_;
};

}  // namespace velmo::tunnel
