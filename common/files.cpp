#include "common/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <random>
#include <sstream>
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
    std::ostringstream out;
    out << ".tmp-" << ::getpid() << '-' << std::hex << rng();
    return out.str();
}

// Reads from the current offset to the end and closes `fd`.
Result<std::string> readToEnd(int fd, const std::filesystem::path& path) {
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
    }
    ::close(fd);
    return content;
}

}  // namespace

Result<std::string> readFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sysError("open", path, errno);
    return readToEnd(fd, path);
}

Status writeFileAtomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    std::filesystem::path tmp = path;
    tmp += tempSuffix();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return sysError("open", tmp, errno);
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return sysError("write", path, err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        err = errno;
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

Status appendFile(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
    if (fd < 0) return sysError("open", path, errno);
    bool ok = writeAll(fd, content);
    int err = errno;
    ::close(fd);
    if (!ok) return sysError("write", path, err);
    return {};
}

Result<std::string> readFileTail(const std::filesystem::path& path, size_t maxBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sysError("open", path, errno);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) > maxBytes)
        ::lseek(fd, st.st_size - static_cast<off_t>(maxBytes), SEEK_SET);
    auto content = readToEnd(fd, path);
    // The file may have grown while it was read.
    if (content && content->size() > maxBytes) content->erase(0, content->size() - maxBytes);
    return content;
}

}  // namespace velmo
