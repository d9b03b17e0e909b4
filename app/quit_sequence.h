#pragma once
// The quit sequence every orderly end of the client goes through, its run-once guard, and the
// process-ending helpers it and the window use.

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "common/clock.h"
#include "common/task_group.h"
#include "platform/platform.h"

namespace velmo {

// Ends the process at once (exit code 1); failures are ignored.
void killPID(Platform& platform, int pid);
// Ends every process of this user whose image name is exactly `imageName`, except this one.
// No wait afterwards; a snapshot that cannot be taken ends it at once.
void killByName(Platform& platform, const std::string& imageName);
// Ends the process and every process it started; returns when that is done.
void killTree(Platform& platform, int pid);

class QuitSequence {
public:
    struct Steps {
        std::function<void()> stopVPN;        // engine ended, proxy cleared, status "disconnected"
        std::function<void()> closeUIWindow;  // returns when the window's process tree is ended
        std::function<void()> endWebViewHosts;
        std::function<void()> cleanEdgeJunk;
        std::function<void()> quitTray;       // its exit callback may end the process
        std::function<void(int code)> exitProcess;
    };
    struct Timing {
        std::chrono::milliseconds afterWebViewHosts{250};
        std::chrono::milliseconds afterTrayQuit{150};
        // If the steps have not all run by then (a step hung), the process ends anyway with
        // code 0, so a quit never hangs.
        std::chrono::milliseconds deadline{10000};
    };

    // The pauses and the deadline are waited on `clock`.
    QuitSequence(Steps steps, Clock& clock) : QuitSequence(std::move(steps), Timing{}, clock) {}
    QuitSequence(Steps steps, Timing timing, Clock& clock);
    QuitSequence(const QuitSequence&) = delete;
    QuitSequence& operator=(const QuitSequence&) = delete;

    // Starts the sequence on a background thread and returns at once. Only the first call
    // starts it; every later one (from any thread, at any time) does nothing.
    void requestQuit();
    bool started() const { return started_.load(); }
    // Waits until the sequence's threads have finished (tests; with a real exit they never do).
    void waitIdle() { tasks_.waitIdle(); }

private:
    void run(std::stop_token stop);

    const Steps steps_;
    const Timing timing_;
    Clock& clock_;
    std::atomic<bool> started_{false};  // the quit guard
    std::stop_source finished_;         // requested once every step has run: the deadline is off
    TaskGroup tasks_;
};

}  // namespace velmo
