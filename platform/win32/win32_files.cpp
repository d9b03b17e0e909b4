// Files, the port-holder lookup and address literals for the free functions of platform.h.
//
// Files are opened without following reparse points (links, junctions) where the client's own
// files are concerned: FILE_FLAG_OPEN_REPARSE_POINT opens the link itself, which is then
// refused.

#include "platform/platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "platform/win32/win32_text.h"

namespace velmo {
namespace {

using win32::errorText;
using win32::pathText;

// The error code comes in as an argument, so callers read it before the string building here can
// change the thread's last error.
Error sysError(std::string_view op, const std::filesystem::path& path, DWORD err) {
    return Error{std::string(op) + " " + pathText(path) + ": " + errorText(err)};
}

// Owns one file handle. INVALID_HANDLE_VALUE is the empty state because that is what CreateFileW
// returns on failure, so ok() can be asked straight after construction.
class File {
public:
    explicit File(HANDLE h) : h_(h) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { close(); }
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }
    // Callable before the destructor, so that a caller can see a failed close. The handle is
    // forgotten either way; a second call, or the destructor, finds nothing to close and reports
    // success.
    bool close() {
        if (h_ == INVALID_HANDLE_VALUE) return true;
        const bool closed = CloseHandle(h_) != 0;
        h_ = INVALID_HANDLE_VALUE;
        return closed;
    }

private:
    HANDLE h_;
};

// WriteFile takes a 32-bit length, so content goes out in pieces of at most 1 GiB: 2.5 GiB takes
// writes of 1, 1 and 0.5 GiB. A short write moves on by what was really written. After false, the
// caller reads the reason from GetLastError.
bool writeAll(HANDLE h, std::string_view content) {
    while (!content.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(h, content.data(), chunk, &written, nullptr)) return false;
        content.remove_prefix(written);
    }
    return true;
}

// True when the open file is a reparse point (a link or a junction opened as itself).
bool isReparsePoint(HANDLE h) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    return GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
           (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The decimal pid and lower-case hex are what tempOwner parses back, so the two must change
// together. The random part keeps two writes by one process apart, and each thread has its own
// generator, so no lock is needed.
std::string tempSuffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lu-%llx", static_cast<unsigned long>(GetCurrentProcessId()),
                  static_cast<unsigned long long>(rng()));
    return std::string(kAtomicTempMark) + buf;
}

// "<name>.tmp-<pid>-<hex>" for the target `name`: the pid, else 0.
unsigned long tempOwner(std::wstring_view entry, std::wstring_view name) {
    if (entry.size() <= name.size() || entry.substr(0, name.size()) != name) return 0;
    entry.remove_prefix(name.size());
    const std::wstring mark(kAtomicTempMark.begin(), kAtomicTempMark.end());
    if (entry.substr(0, mark.size()) != mark) return 0;
    entry.remove_prefix(mark.size());
    unsigned long pid = 0;
    size_t i = 0;
    for (; i < entry.size() && entry[i] >= L'0' && entry[i] <= L'9' && pid < 100000000; ++i)
        pid = pid * 10 + (entry[i] - L'0');
    if (i == 0 || i + 1 >= entry.size() || entry[i] != L'-') return 0;
    for (wchar_t c : entry.substr(i + 1))
        if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return 0;
    return pid;
}

bool processRuns(unsigned long pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process) return GetLastError() == ERROR_ACCESS_DENIED;  // someone else's: running
    // Opening the process proves nothing by itself, since the object outlives its process while
    // anyone holds a handle. A zero wait answers at once: a timeout means that it has not ended
    // yet.
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

// Removes temporary files of `path` that a process which no longer runs left behind.
void removeDeadTemps(const std::filesystem::path& path) {
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(L".");
    const std::wstring name = path.filename().native();
    WIN32_FIND_DATAW found{};
    // The wildcard only narrows the search; tempOwner decides whether a name really has the form
    // written here.
    const std::wstring pattern = (dir / (name + L".tmp-*")).native();
    HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return;
    const unsigned long self = GetCurrentProcessId();
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        const unsigned long owner = tempOwner(found.cFileName, name);
        // Zero is a name of another form. Files of this process may belong to a write in progress
        // on another thread, and those of a running owner to a write in that process, so both
        // stay.
        if (owner == 0 || owner == self || processRuns(owner)) continue;
        DeleteFileW((dir / found.cFileName).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

}  // namespace

namespace {

// Writes a temporary file beside `path` through `fill`, flushes it to disk and renames it over
// `path`; on any failure the temporary file is removed and `path` stays as it was.
Status replaceWith(const std::filesystem::path& path, const std::function<Status(HANDLE)>& fill) {
    removeDeadTemps(path);
    std::filesystem::path tmp = path;
    tmp += tempSuffix();
    // The file lies in the target's folder, so the later rename stays on one volume. CREATE_NEW
    // fails if the name is taken, so an existing file is never overwritten, and share mode 0 keeps
    // others out until the close.
    File file(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.ok()) return sysError("open", tmp, GetLastError());
    Status st = fill(file.get());
    // The data must reach the disk before the rename; otherwise a power loss could leave the
    // target's name on an incomplete file.
    if (st && !FlushFileBuffers(file.get())) st = sysError("write", path, GetLastError());
    // Closing comes before the rename, which would fail on a file still open without sharing. The
    // close runs even after an earlier error, but its own error is reported only if there was
    // none.
    if (!file.close() && st) st = sysError("write", path, GetLastError());
    if (!st) {
        DeleteFileW(tmp.c_str());
        return st;
    }
    // A link at the target is replaced by the new file, never written through.
    if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // Saved first, because DeleteFileW may overwrite the last error.
        const DWORD err = GetLastError();
        DeleteFileW(tmp.c_str());
        return sysError("rename", path, err);
    }
    return {};
}

}  // namespace

// The mode argument is unnamed and has no effect here.
Status replaceFileAtomically(const std::filesystem::path& path, std::string_view content, FileMode) {
    return replaceWith(path, [&](HANDLE out) -> Status {
        if (!writeAll(out, content)) return sysError("write", path, GetLastError());
        return {};
    });
}

// The source is opened and checked before replaceWith starts, so a refused source creates no
// temporary file. Unlike the reads and appends below, a link at the source is followed. A source
// of exactly maxBytes is accepted.
Status replaceFileAtomicallyWithCopy(const std::filesystem::path& path, const std::filesystem::path& source, FileMode,
                                     size_t maxBytes) {
    File in(CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in.ok()) return sysError("open", source, GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(in.get(), &info)) return sysError("stat", source, GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(in.get()) != FILE_TYPE_DISK)
        return Error{"open " + pathText(source) + ": not a regular file"};
    const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const std::string tooLarge = "read " + pathText(source) + ": larger than " + std::to_string(maxBytes) + " bytes";
    if (size > maxBytes) return Error{tooLarge};
    return replaceWith(path, [&](HANDLE out) -> Status {
        std::vector<char> buf(size_t{1} << 16);
        // Counted again while copying, because the source is shared for writing and the size read
        // above may be out of date. An error from here makes replaceWith drop the temporary file
        // and leave the target alone.
        size_t total = 0;
        for (;;) {
            DWORD n = 0;
            if (!ReadFile(in.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr))
                return sysError("read", source, GetLastError());
            // A successful read of zero bytes is the end of the file.
            if (n == 0) return {};
            total += n;
            if (total > maxBytes) return Error{tooLarge};  // it grew while being copied
            if (!writeAll(out, std::string_view(buf.data(), n))) return sysError("write", path, GetLastError());
        }
    });
}

Status checkOwnRegularFile(const std::filesystem::path& path) {
    // The per-user temporary directory is this user's alone; what is checked is the kind.
    std::error_code ec;
    const auto kind = std::filesystem::symlink_status(path, ec).type();
    if (kind == std::filesystem::file_type::not_found) return {};
    if (ec) return Error{"stat " + pathText(path) + ": " + ec.message()};
    if (kind == std::filesystem::file_type::symlink) return Error{pathText(path) + ": a link, not followed"};
    if (kind != std::filesystem::file_type::regular) return Error{pathText(path) + ": not a regular file"};
    return {};
}

Status appendToFile(const std::filesystem::path& path, std::string_view content, FileMode) {
    File file(CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.ok()) return sysError("open", path, GetLastError());
    if (isReparsePoint(file.get())) return Error{"open " + pathText(path) + ": a link, not followed"};
    if (!writeAll(file.get(), content)) return sysError("write", path, GetLastError());
    return {};
}

Result<std::string> readWholeFile(const std::filesystem::path& path, std::optional<size_t> maxBytes) {
    File file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.ok()) return sysError("open", path, GetLastError());
    if (isReparsePoint(file.get())) return Error{"open " + pathText(path) + ": a link, not followed"};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) return sysError("stat", path, GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(file.get()) != FILE_TYPE_DISK)
        return Error{"open " + pathText(path) + ": not a regular file"};
    const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (maxBytes && size > *maxBytes) {
        LARGE_INTEGER offset;
        offset.QuadPart = static_cast<LONGLONG>(size - *maxBytes);
        SetFilePointerEx(file.get(), offset, nullptr, FILE_BEGIN);
    }
    std::string content;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return sysError("read", path, GetLastError());
        if (n == 0) break;
        content.append(buf, n);
        if (maxBytes && content.size() > 2 * *maxBytes + sizeof buf) content.erase(0, content.size() - *maxBytes);
    }
    if (maxBytes && content.size() > *maxBytes) content.erase(0, content.size() - *maxBytes);
    return content;
}

std::string describePortHolder(int port) {
    ULONG size = 0;
    std::vector<unsigned char> table;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        table.resize(size);
        rc = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, AF_INET,
                                 TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    if (rc != NO_ERROR) return {};
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    DWORD owner = 0;
    for (DWORD i = 0; i < rows->dwNumEntries && owner == 0; ++i) {
        if (ntohs(static_cast<u_short>(rows->table[i].dwLocalPort)) == port) owner = rows->table[i].dwOwningPid;
    }
    if (owner == 0) return {};
    std::string name = "?";
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
            if (entry.th32ProcessID == owner) {
                name = win32::toUtf8(entry.szExeFile);
                break;
            }
        }
        CloseHandle(snapshot);
    }
    return name + " (pid " + std::to_string(owner) + ")";
}

bool isRunnableFile(const std::filesystem::path&) { return true; }

}  // namespace velmo
