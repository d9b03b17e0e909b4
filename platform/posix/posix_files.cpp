// POSIX files and address literals for the free functions of platform.h.

#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <vector>
#include <fcntl.h>
#include <signal.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo {
namespace {

Error sysError(std::string_view op, const std::filesystem::path& path, int err) {
    return Error{std::string(op) + " " + path.string() + ": " + std::strerror(err)};
}

bool writeAll(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        content.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string tempSuffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d-%llx", static_cast<int>(::getpid()), static_cast<unsigned long long>(rng()));
    return std::string(kAtomicTempMark) + buf;
}

// Reads from the current offset to the end and closes `fd`. With `keep`, only the last `keep`
// bytes are held, however much the file grows while it is read.
Result<std::string> readToEnd(int fd, const std::filesystem::path& path, std::optional<size_t> keep) {
    std::string content;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return sysError("read", path, err);
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
        if (keep && content.size() > 2 * *keep + sizeof buf) content.erase(0, content.size() - *keep);
    }
    ::close(fd);
    if (keep && content.size() > *keep) content.erase(0, content.size() - *keep);
    return content;
}

// "<name>.tmp-<pid>-<hex>" for the target `name`: the pid, else 0.
long tempOwner(std::string_view entry, std::string_view name) {
    if (!entry.starts_with(name)) return 0;
    entry.remove_prefix(name.size());
    if (!entry.starts_with(kAtomicTempMark)) return 0;
    entry.remove_prefix(kAtomicTempMark.size());
    long pid = 0;
    size_t i = 0;
    for (; i < entry.size() && entry[i] >= '0' && entry[i] <= '9' && pid < 100000000; ++i)
        pid = pid * 10 + (entry[i] - '0');
    if (i == 0 || i + 1 >= entry.size() || entry[i] != '-') return 0;
    for (char c : entry.substr(i + 1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
    return pid;
}

// Removes temporary files of `path` that a process which no longer runs left behind (it was
// killed between creating one and renaming it). Files of running processes are theirs.
void removeDeadTemps(const std::filesystem::path& path) {
    const std::filesystem::path dirPath = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::string name = path.filename().string();
    DIR* dir = ::opendir(dirPath.c_str());
    if (!dir) return;
    const long self = static_cast<long>(::getpid());
    while (dirent* e = ::readdir(dir)) {
        const long owner = tempOwner(e->d_name, name);
        if (owner <= 0 || owner == self) continue;
        if (::kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) continue;
        ::unlinkat(::dirfd(dir), e->d_name, 0);
    }
    ::closedir(dir);
}

}  // namespace

namespace {

// Writes a temporary file beside `path` through `fill`, flushes it to disk and renames it over
// `path`; on any failure the temporary file is removed and `path` stays as it was.
Status replaceWith(const std::filesystem::path& path, FileMode mode, const std::function<Status(int fd)>& fill) {
    removeDeadTemps(path);
    std::filesystem::path tmp = path;
    tmp += tempSuffix();
    const auto perms = static_cast<mode_t>(mode & 07777);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perms);
    if (fd < 0) return sysError("open", tmp, errno);
    Status st = ::fchmod(fd, perms) == 0 ? fill(fd) : sysError("write", path, errno);
    if (st && ::fsync(fd) != 0) st = sysError("write", path, errno);
    if (::close(fd) != 0 && st) st = sysError("write", path, errno);
    if (!st) {
        ::unlink(tmp.c_str());
        return st;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return sysError("rename", path, err);
    }
    // Make the rename itself durable.
    int dir = ::open(path.has_parent_path() ? path.parent_path().c_str() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

Status replaceFileAtomically(const std::filesystem::path& path, std::string_view content, FileMode mode) {
    return replaceWith(path, mode, [&](int fd) -> Status {
        if (!writeAll(fd, content)) return sysError("write", path, errno);
        return {};
    });
}

Status replaceFileAtomicallyWithCopy(const std::filesystem::path& path, const std::filesystem::path& source,
                                     FileMode mode, size_t maxBytes) {
    // Without blocking: opening a FIFO for reading would wait for a writer.
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return sysError("open", source, errno);
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        const int err = errno;
        ::close(in);
        return sysError("stat", source, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(in);
        return Error{"open " + source.string() + ": not a regular file"};
    }
    const std::string tooLarge = "read " + source.string() + ": larger than " + std::to_string(maxBytes) + " bytes";
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        ::close(in);
        return Error{tooLarge};
    }
    Status copied = replaceWith(path, mode, [&](int out) -> Status {
        std::vector<char> buf(size_t{1} << 16);
        size_t total = 0;
        for (;;) {
            const ssize_t n = ::read(in, buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return sysError("read", source, errno);
            }
            if (n == 0) return {};
            total += static_cast<size_t>(n);
            if (total > maxBytes) return Error{tooLarge};  // it grew while being copied
            if (!writeAll(out, std::string_view(buf.data(), static_cast<size_t>(n))))
                return sysError("write", path, errno);
        }
    });
    ::close(in);
    return copied;
}

namespace {

// What is wrong with the file behind `st` for writing into it as the client's own; empty when
// nothing is.
std::string notOwnRegular(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return "a directory, not a file";
    if (S_ISFIFO(st.st_mode)) return "a FIFO, not a file";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != ::geteuid()) return "a file of another user (uid " + std::to_string(st.st_uid) + ")";
    return {};
}

}  // namespace

Status checkOwnRegularFile(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return sysError("stat", path, errno);
    }
    if (S_ISLNK(st.st_mode)) return Error{path.string() + ": a link, not followed"};
    if (std::string why = notOwnRegular(st); !why.empty()) return Error{path.string() + ": " + why};
    return {};
}

Status appendToFile(const std::filesystem::path& path, std::string_view content, FileMode mode) {
    // Without blocking: opening a FIFO for writing would wait for a reader.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                    static_cast<mode_t>(mode & 07777));
    if (fd < 0) {
        if (errno == ELOOP) return Error{"open " + path.string() + ": a link, not followed"};
        return sysError("open", path, errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !notOwnRegular(st).empty()) {
        const std::string why = ::fstat(fd, &st) == 0 ? notOwnRegular(st) : std::strerror(errno);
        ::close(fd);
        return Error{"open " + path.string() + ": " + why};
    }
    bool ok = writeAll(fd, content);
    int err = errno;
    ::close(fd);
    if (!ok) return sysError("write", path, err);
    return {};
}

Result<std::string> readWholeFile(const std::filesystem::path& path, std::optional<size_t> maxBytes) {
    // Without blocking: opening a FIFO for reading would wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ELOOP) return Error{"open " + path.string() + ": a link, not followed"};
        return sysError("open", path, errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return sysError("stat", path, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return Error{"open " + path.string() + ": not a regular file"};
    }
    if (maxBytes && static_cast<size_t>(st.st_size) > *maxBytes)
        ::lseek(fd, st.st_size - static_cast<off_t>(*maxBytes), SEEK_SET);
    return readToEnd(fd, path, maxBytes);
}

bool isRunnableFile(const std::filesystem::path& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace velmo
