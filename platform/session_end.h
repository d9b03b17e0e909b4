#pragma once
// The desktop session ending the client: on POSIX the signals SIGTERM, SIGINT and SIGHUP; on
// Windows the session-end messages.

#include <functional>
#include <memory>

namespace velmo {

// Keeps the session-end signals from ending the process the default way, for this thread and
// every thread started after it. Call it first thing in main(), before any thread starts.
void holdSessionEndSignals();

// Watches for the end of the session on a thread of its own and calls `onEnd` there each time
// one arrives. Destroying the watcher stops and joins that thread.
class SessionEndWatcher {
public:
    virtual ~SessionEndWatcher() = default;
};
std::unique_ptr<SessionEndWatcher> watchSessionEnd(std::function<void()> onEnd);

}  // namespace velmo
