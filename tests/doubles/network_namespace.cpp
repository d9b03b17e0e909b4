/*
 * Moves the process into its own network namespace, first with the network alone and, if that is
 * refused, together with a new user namespace. The second way must map the caller's ids before
 * going on, and both ways end by raising lo, which starts out down. The helpers return nullopt or
 * a text built from errno. The isolated flag is set after the last step, so a repeated call after
 * success does nothing.
 */
#include "tests/doubles/network_namespace.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmo::testing {
namespace {

std::atomic<bool> isolated{false};

std::string lastError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool writeProcFile(const char* path, const std::string& content) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // One write() carries the whole content, because the kernel takes an id map in a single write.
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    return ok;
}

// Inside a fresh user namespace: keep the caller's own ids, so that files it creates and
// processes it starts look the same as outside.
std::optional<std::string> mapOwnIds(uid_t uid, gid_t gid) {
    if (!writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n"))
        return lastError("uid_map");
    // gid_map may only be written once setgroups is denied (unprivileged mapping).
    (void)writeProcFile("/proc/self/setgroups", "deny");
    if (!writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
        return lastError("gid_map");
    return std::nullopt;
}

std::optional<std::string> bringLoopbackUp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return lastError("socket");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    std::optional<std::string> why;
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
        why = lastError("SIOCGIFFLAGS lo");
    } else {
        // The flags read above are extended, so those already set survive.
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) why = lastError("SIOCSIFFLAGS lo");
    }
    ::close(fd);
    return why;
}

}  // namespace

std::optional<std::string> enterPrivateNetwork() {
    if (isolated) return std::nullopt;
    if (::unshare(CLONE_NEWNET) != 0) {
        const std::string asRoot = lastError("unshare(CLONE_NEWNET)");
        // Taken before the second unshare(): inside a user namespace without a map, these calls
        // would return the overflow id.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return asRoot + "; " + lastError("unshare(CLONE_NEWUSER|CLONE_NEWNET)");
        if (auto why = mapOwnIds(uid, gid)) return why;
    }
    if (auto why = bringLoopbackUp()) return why;
    isolated = true;
    return std::nullopt;
}

bool hasPrivateNetwork() { return isolated; }

}  // namespace velmo::testing
