#include "app/quit_sequence.h"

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

QuitSequence::QuitSequence(Steps steps, Timing timing, Clock& clock)
    : steps_(std::move(steps)), timing_(timing), clock_(clock) {}

void QuitSequence::requestQuit() {
    if (started_.exchange(true)) return;
    tasks_.spawn([this](std::stop_token stop) { run(stop); });
    tasks_.spawn([this](std::stop_token stop) {
        // Off when the steps have all run, or when the group stops.
        std::stop_callback groupStops(stop, [this] { finished_.request_stop(); });
        if (!clock_.waitFor(timing_.deadline, finished_.get_token()) || finished_.stop_requested()) return;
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
    (void)clock_.waitFor(timing_.afterWebViewHosts, stop);
    step(steps_.cleanEdgeJunk);
    tasks_.spawn([this](std::stop_token) { steps_.quitTray(); });
    (void)clock_.waitFor(timing_.afterTrayQuit, stop);
    finished_.request_stop();
    steps_.exitProcess(0);
}

}  // namespace velmo
