// The end of the desktop session on POSIX: SIGTERM, SIGINT and SIGHUP. The signals are held
// (blocked) in every thread and taken from a signalfd by one watcher thread, so they never
// interrupt other work and the client can end in order.

#include "platform/session_end.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

namespace velmo {
namespace {

sigset_t sessionEndSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

class PosixSessionEndWatcher final : public SessionEndWatcher {
public:
    explicit PosixSessionEndWatcher(std::function<void()> onEnd) {
        sigset_t set = sessionEndSignals();
        signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (signalFd_ < 0 || stopFd_ < 0) return;
        thread_ = std::jthread([this, onEnd = std::move(onEnd)] { watch(onEnd); });
    }

    ~PosixSessionEndWatcher() override {
        if (thread_.joinable()) {
            std::uint64_t one = 1;
            (void)!::write(stopFd_, &one, sizeof one);
            thread_.join();
        }
        if (signalFd_ >= 0) ::close(signalFd_);
        if (stopFd_ >= 0) ::close(stopFd_);
    }

private:
    void watch(const std::function<void()>& onEnd) {
        while (true) {
            pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            signalfd_siginfo info{};
            bool ended = false;
            while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) ended = true;
            if (ended && onEnd) onEnd();
        }
    }

    int signalFd_ = -1;
    int stopFd_ = -1;
    std::jthread thread_;
};

}  // namespace

void holdSessionEndSignals() {
    sigset_t set = sessionEndSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::unique_ptr<SessionEndWatcher> watchSessionEnd(std::function<void()> onEnd) {
    return std::make_unique<PosixSessionEndWatcher>(std::move(onEnd));
}

}  // namespace velmo
