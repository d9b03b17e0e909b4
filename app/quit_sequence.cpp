/*
 * Ends processes by id, by image name or as a tree, and runs the client's quit steps once. A quit
 * request starts two tasks: one takes the steps in order, the other waits for the deadline in case
 * a step hangs. They share finished_ under its mutex, which tells the second task that it has
 * nothing to do.
 */
#include "app/quit_sequence.h"

#include <condition_variable>
#include <mutex>

namespace velmo {

void killPID(Platform& platform, int pid) { (void)platform.terminateProcess(pid); }

void killByName(Platform& platform, const std::string& imageName) {
    auto processes = platform.snapshotProcesses();
    if (!processes) return;
    const int self = platform.currentProcessId();
    for (const ProcessEntry& p : *processes) {
        if (p.pid == self || p.pid == 0) continue;
        if (p.imageName == imageName) killPID(platform, p.pid);
    }
}

void killTree(Platform& platform, int pid) {
    if (pid > 0) platform.killProcessTree(ChildProcess{pid});
}

QuitSequence::QuitSequence(Steps steps, Timing timing) : steps_(std::move(steps)), timing_(timing) {}

void QuitSequence::requestQuit() {
    // exchange sets the flag and returns its old value in one atomic step, so of two simultaneous
    // calls only one goes on.
    if (started_.exchange(true)) return;
    tasks_.spawn([this](std::stop_token stop) { run(stop); });
    tasks_.spawn([this](std::stop_token stop) {
        std::unique_lock lock(finishedMutex_);
        if (finishedCv_.wait_for(lock, stop, timing_.deadline, [this] { return finished_; })) return;
        // wait_for gives false both at the deadline and on a stop request; only the deadline may
        // end the process.
        if (stop.stop_requested()) return;
        lock.unlock();
        steps_.exitProcess(0);  // a step hung: end anyway
    });
}

void QuitSequence::run(std::stop_token stop) {
    auto step = [](const std::function<void()>& f) {
        if (f) f();
    };
    step(steps_.stopVPN);
    step(steps_.closeUIWindow);
    step(steps_.endWebViewHosts);
    TaskGroup::sleepFor(stop, timing_.afterWebViewHosts);
    step(steps_.cleanEdgeJunk);
    // Runs as a task of its own so that a tray that is slow to quit cannot hold up the exit below.
    tasks_.spawn([this](std::stop_token) { steps_.quitTray(); });
    TaskGroup::sleepFor(stop, timing_.afterTrayQuit);
    {
        std::lock_guard lock(finishedMutex_);
        // Set before exitProcess, so that if an injected exit returns, the deadline task does not
        // call it a second time.
        finished_ = true;
    }
    finishedCv_.notify_all();
    steps_.exitProcess(0);
}

}  // namespace velmo
