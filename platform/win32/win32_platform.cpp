// The Platform interface on Windows.
//
// Children started here run in a job object of their own, so that ending one ends every
// process it started; the client keeps each child's process and job handles until the child
// has been waited for, which also keeps its id from being reused meanwhile.

#include "platform/win32/win32_platform.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <knownfolders.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "platform/win32/win32_text.h"

namespace velmo {
namespace {

using win32::errorText;
using win32::lastErrorText;
using win32::pathText;
using win32::quoteArgument;
using win32::toUtf8;
using win32::toWide;

// Owns one kernel handle, with null as its only empty state. CreateFileW and the snapshot call
// fail with INVALID_HANDLE_VALUE, OpenProcess and CreateJobObjectW with null; the constructor maps
// the first to the second, so one test covers both. A move empties its source, so a handle is
// closed once.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        // Without this test, moving a handle onto itself would close it.
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (h_) CloseHandle(h_);
        h_ = nullptr;
    }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HANDLE h_ = nullptr;
};

// Windows hands a new process one string instead of a list, so each part is quoted for the child
// to split again. The program comes first, as the child's argument zero.
std::wstring commandLine(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::wstring line = quoteArgument(program.native());
    for (const auto& a : args) line += L" " + quoteArgument(toWide(a));
    return line;
}

// The client's environment with `extra` replacing variables of the same name (names compared
// without regard to letter case, as Windows does), as a sorted UTF-16 block.
std::wstring environmentBlock(const std::map<std::string, std::string>& extra) {
    auto upper = [](std::wstring s) {
        if (!s.empty()) CharUpperBuffW(s.data(), static_cast<DWORD>(s.size()));
        return s;
    };
    std::map<std::wstring, std::wstring> byName;  // upper-cased name -> "Name=value"
    std::vector<std::wstring> hidden;             // "=C:=C:\..." entries, kept first as they are
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
            std::wstring entry(e);
            const auto eq = entry.find(L'=', 1);
            if (entry[0] == L'=' || eq == std::wstring::npos) {
                hidden.push_back(entry);
                continue;
            }
            byName[upper(entry.substr(0, eq))] = entry;
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : extra) {
        std::wstring wideName = toWide(name);
        byName[upper(wideName)] = wideName + L"=" + toWide(value);
    }
    std::wstring out;
    for (const auto& e : hidden) out += e + L'\0';
    for (const auto& [_, entry] : byName) out += entry + L'\0';
    out += L'\0';
    return out;
}

// A handle for a child's standard streams: inheritable, appending to `path` (created when
// missing, never through a link), or the NUL device.
Handle openChildOutput(const std::filesystem::path& path) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (path.empty())
        return Handle(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                  nullptr));
    Handle file(CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (file && GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return {};  // a link: never written through
    return file;
}

// The result of startProcess. The job is empty when none was asked for or the system refused it.
struct StartedProcess {
    Handle process;
    Handle job;
    int pid = 0;
};

// Starts `program` without a console window. With `inJob` the child is put into a job object
// of its own before it runs its first instruction. The child inherits only its standard
// streams.
Result<StartedProcess> startProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    const std::wstring* environment, const std::filesystem::path& output,
                                    const std::filesystem::path& workingDir, bool inJob) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Handle input(
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
    Handle out = openChildOutput(output);
    if (!out) out = openChildOutput({});  // the output file cannot be opened: discarded
    if (!input || !out) return Error{"start " + pathText(program) + ": " + lastErrorText()};

    HANDLE inherited[2] = {input.get(), out.get()};
    SIZE_T attributeSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<unsigned char> attributeBytes(attributeSize);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBytes.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize))
        return Error{"start " + pathText(program) + ": " + lastErrorText()};
    const bool listed = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                  sizeof inherited, nullptr, nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = out.get();
    startup.StartupInfo.hStdError = out.get();
    startup.lpAttributeList = attributes;

    std::wstring line = commandLine(program, args);
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (inJob) flags |= CREATE_SUSPENDED;
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, listed ? TRUE : FALSE, flags,
                                        environment ? const_cast<wchar_t*>(environment->c_str()) : nullptr,
                                        workingDir.empty() ? nullptr : workingDir.c_str(), &startup.StartupInfo, &info);
    const DWORD startError = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    if (!started) return Error{"start " + pathText(program) + ": " + errorText(startError)};

    StartedProcess child;
    child.process = Handle(info.hProcess);
    child.pid = static_cast<int>(info.dwProcessId);
    Handle thread(info.hThread);
    if (inJob) {
        child.job = Handle(CreateJobObjectW(nullptr, nullptr));
        // Without a job (a system that refuses it) the child still runs; only its own
        // children would outlive a kill.
        if (child.job && !AssignProcessToJobObject(child.job.get(), child.process.get())) child.job.reset();
        ResumeThread(thread.get());
    }
    return child;
}

// The command line another process of this user was started with. Windows 8.1 and later
// answer ProcessCommandLineInformation (60); where that is missing (Wine 8), the line is read
// from the process's parameter block: PEB.ProcessParameters (offset 0x20 on x64), then its
// CommandLine (a counted text at 0x70). ntdll is always loaded; the call is looked up.
std::optional<std::wstring> commandLineOf(DWORD pid) {
    using Query = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
    static const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    if (!query) return std::nullopt;
    struct CountedText {
        USHORT length;
        USHORT capacity;
        PWSTR text;
    };
    Handle limited(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (limited) {
        std::vector<std::uint64_t> buffer(4096);  // 32 KiB, aligned for the structure
        ULONG size = 0;
        if (query(limited.get(), 60, buffer.data(), static_cast<ULONG>(buffer.size() * 8), &size) == 0) {
            const auto* counted = reinterpret_cast<const CountedText*>(buffer.data());
            if (counted->text) return std::wstring(counted->text, counted->length / sizeof(wchar_t));
        }
    }
    Handle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
    if (!process) return std::nullopt;
    struct BasicInformation {
        LONG exitStatus;
        PVOID pebBase;
        ULONG_PTR affinity;
        LONG basePriority;
        ULONG_PTR processId;
        ULONG_PTR parentId;
    } basic{};
    if (query(process.get(), 0, &basic, sizeof basic, nullptr) != 0 || !basic.pebBase) return std::nullopt;
    const auto read = [&](const void* at, void* into, SIZE_T size) {
        SIZE_T got = 0;
        return ReadProcessMemory(process.get(), at, into, size, &got) && got == size;
    };
    PVOID parameters = nullptr;
    if (!read(static_cast<const char*>(basic.pebBase) + 0x20, &parameters, sizeof parameters) || !parameters)
        return std::nullopt;
    CountedText counted{};
    if (!read(static_cast<const char*>(parameters) + 0x70, &counted, sizeof counted) || !counted.text)
        return std::nullopt;
    std::wstring line(counted.length / sizeof(wchar_t), L'\0');
    if (!line.empty() && !read(counted.text, line.data(), counted.length)) return std::nullopt;
    return line;
}

class Win32Platform final : public Platform {
public:
    Win32Platform()
        : registry_(makeWin32Registry(tempDir() / "vmvpn-debug.log")), proxy_(*registry_), loginItem_(*registry_) {}

    std::filesystem::path appDataBase() override {
        PWSTR folder = nullptr;
        std::filesystem::path out;
        if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder)) && folder)
            out = folder;
        // Needed after a failed call too; a null pointer is allowed.
        CoTaskMemFree(folder);
        // The environment variable is the second choice. If that is missing as well, the result is
        // an empty path, which the caller has to expect.
        if (out.empty()) {
            if (const wchar_t* v = _wgetenv(L"APPDATA"); v && *v) out = v;
        }
        return out;
    }

    // Returns the folder without trailing separators, so "C:\Temp\" becomes "C:\Temp". A root such
    // as "C:\" has three characters and keeps its own, since "C:" would mean the drive's current
    // folder. A failed call gives an empty path.
    std::filesystem::path tempDir() override {
        wchar_t buffer[MAX_PATH + 2] = {};
        DWORD n = GetTempPathW(static_cast<DWORD>(std::size(buffer)), buffer);
        std::wstring dir;
        if (n > 0 && n < std::size(buffer)) {
            dir.assign(buffer, n);
        } else if (n >= std::size(buffer)) {
            // When the buffer is too small, the returned count includes the terminator; after the
            // second call it does not, so the string is resized twice.
            dir.resize(n);
            n = GetTempPathW(n, dir.data());
            dir.resize(n);
        }
        while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
        return dir;
    }

    Result<std::filesystem::path> executablePath() override {
        std::wstring buffer(MAX_PATH, L'\0');
        for (;;) {
            // A count equal to the buffer's size means the path was cut off. The buffer doubles
            // from 260 until it reaches 33280, the first size past the limit tested below; if that
            // fills up too, the call gives up.
            const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
            if (n == 0) return Error{"executable path: " + lastErrorText()};
            if (n < buffer.size()) {
                buffer.resize(n);
                return std::filesystem::path(buffer);
            }
            if (buffer.size() >= 32768) return Error{"executable path: too long"};
            buffer.resize(buffer.size() * 2);
        }
    }

    void removeDownloadMark() override {
        auto exe = executablePath();
        if (!exe) return;
        // The mark is an alternate data stream of the program's file, named after a colon.
        // Deleting that name removes the stream and leaves the program as it is.
        std::wstring stream = exe->native() + L":Zone.Identifier";
        DeleteFileW(stream.c_str());
    }

    // True means that the name already existed, so another copy holds it.
    bool createNamedMutex(const std::string& name) override {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, toWide(name).c_str());
        // Read straight after the call, because an existing name still yields a valid handle and
        // only the last error tells the two cases apart.
        const DWORD error = GetLastError();
        if (!mutex) return false;  // the call failed: run as the only copy
        std::lock_guard lock(mutexesLock_);
        mutexes_.push_back(mutex);  // held until the process ends
        return error == ERROR_ALREADY_EXISTS;
    }

    int currentProcessId() override { return static_cast<int>(GetCurrentProcessId()); }

    // nullopt means that no snapshot could be taken, which differs from a list without the process
    // looked for. imagePath is empty for a process that may not be opened.
    std::optional<std::vector<ProcessEntry>> snapshotProcesses() override {
        Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        if (!snapshot) return std::nullopt;
        PROCESSENTRY32W entry{};
        // Process32FirstW fails unless the size is filled in.
        entry.dwSize = sizeof entry;
        std::vector<ProcessEntry> out;
        for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
            ProcessEntry p;
            p.pid = static_cast<int>(entry.th32ProcessID);
            p.imageName = toUtf8(entry.szExeFile);
            p.imagePath = imagePathOf(entry.th32ProcessID);
            out.push_back(std::move(p));
            entry.dwSize = sizeof entry;
        }
        return out;
    }

    std::optional<std::vector<std::string>> processArguments(int pid) override {
        if (pid <= 0) return std::nullopt;
        const auto line = commandLineOf(static_cast<DWORD>(pid));
        if (!line || line->empty()) return std::nullopt;
        int count = 0;
        LPWSTR* argv = CommandLineToArgvW(line->c_str(), &count);
        if (!argv) return std::nullopt;
        std::vector<std::string> args;
        for (int i = 0; i < count; ++i) args.push_back(toUtf8(argv[i]));
        LocalFree(argv);
        return args;
    }

    // Ends just the one process, not those it started, and returns without waiting for it to be
    // gone. Zero and negative ids are refused before the conversion to an unsigned number.
    bool terminateProcess(int pid) override {
        if (pid <= 0) return false;
        Handle process(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
        return process && TerminateProcess(process.get(), 1);
    }

    std::vector<std::string> staleImageNames() override {
        return {"velmo-vpn.exe", "vpn-win.exe", "msedgewebview2.exe"};
    }

    Result<ChildProcess> spawnProcess(const SpawnOptions& options) override {
        const std::wstring environment = environmentBlock(options.extraEnv);
        auto started =
            startProcess(options.program, options.args, &environment, options.outputFile, options.workingDir, true);
        if (!started) return Error{started.error()};
        auto entry = std::make_shared<Child>();
        entry->process = std::move(started->process);
        entry->job = std::move(started->job);
        const int pid = started->pid;
        std::lock_guard lock(childrenLock_);
        children_[pid] = entry;
        return ChildProcess{pid};
    }

    // Only children of this run that have not been waited for: once waited for, the id may
    // already name another process.
    void killProcessTree(const ChildProcess& child) override {
        if (child.pid <= 0) return;
        std::lock_guard lock(childrenLock_);
        auto it = children_.find(child.pid);
        if (it == children_.end()) return;
        Child& c = *it->second;
        // The job ends the child and its descendants; the direct call covers a child that has no
        // job. The entry stays in the map, and the thread in waitProcess wakes up and removes it.
        if (c.job) TerminateJobObject(c.job.get(), 1);
        TerminateProcess(c.process.get(), 1);
    }

    // Blocks without a time limit. Returns -1 for a child that is unknown or has already been
    // waited for, and also when the exit code cannot be read.
    int waitProcess(const ChildProcess& child) override {
        std::shared_ptr<Child> entry;
        {
            std::lock_guard lock(childrenLock_);
            auto it = children_.find(child.pid);
            if (it == children_.end()) return -1;
            // The copy lets the lock go before the long wait. If the lock were held,
            // killProcessTree could not get in to end the child.
            entry = it->second;
        }
        WaitForSingleObject(entry->process.get(), INFINITE);
        DWORD code = 0;
        if (!GetExitCodeProcess(entry->process.get(), &code)) code = static_cast<DWORD>(-1);
        {
            // Ended and waited for: from here on the id may name another process.
            std::lock_guard lock(childrenLock_);
            // Two threads may wait for the same child, and the later one finds the entry gone.
            // Comparing the pointers makes sure that only this child's own entry is removed.
            auto it = children_.find(child.pid);
            if (it != children_.end() && it->second == entry) children_.erase(it);
        }
        return static_cast<int>(code);
    }

    void showErrorBox(const std::string& caption, const std::string& text) override {
        MessageBoxW(nullptr, toWide(text).c_str(), toWide(caption).c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    }

    void raiseWindowsOf(int pid) override {
        struct Search {
            DWORD pid;
            std::vector<HWND> found;
        } search{static_cast<DWORD>(pid), {}};
        // The browser's own top-level windows: those with a caption, which leaves out its
        // message and helper windows; a minimised or hidden one counts too.
        EnumWindows(
            [](HWND window, LPARAM param) -> BOOL {
                auto& s = *reinterpret_cast<Search*>(param);
                DWORD owner = 0;
                GetWindowThreadProcessId(window, &owner);
                if (owner != s.pid || GetWindow(window, GW_OWNER) != nullptr) return TRUE;
                if ((GetWindowLongPtrW(window, GWL_STYLE) & WS_CAPTION) != WS_CAPTION) return TRUE;
                if (GetWindowTextLengthW(window) == 0) return TRUE;
                s.found.push_back(window);
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        for (HWND window : search.found) {
            if (IsIconic(window))
                ShowWindow(window, SW_RESTORE);
            else if (!IsWindowVisible(window))
                ShowWindow(window, SW_SHOW);
            SetForegroundWindow(window);
        }
    }

    Status shellOpen(const std::string& target) override {
        const std::filesystem::path asPath(toWide(target));
        std::error_code ec;
        // The error code overload does not throw, so a path that cannot be examined counts as no
        // folder and goes to the shell, as do relative paths and web addresses.
        if (asPath.is_absolute() && std::filesystem::is_directory(asPath, ec)) {
            // A folder is shown by Explorer, started directly with the path as its argument.
            auto started = startProcess(windowsDirectory() / L"explorer.exe", {target}, nullptr, {}, {}, false);
            if (!started) return Error{started.error()};
            return {};
        }
        // The shell's verb may use COM on this thread.
        const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        const auto result = reinterpret_cast<INT_PTR>(
            ShellExecuteW(nullptr, L"open", toWide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        // Balances only a successful start. If the thread already uses another COM mode, the start
        // fails and there is nothing to undo.
        if (SUCCEEDED(com)) CoUninitialize();
        // ShellExecuteW reports success with a value above 32; smaller ones are error codes, such
        // as 2 for a file not found.
        if (result <= 32) return Error{"open " + target + ": " + errorText(static_cast<DWORD>(result))};
        return {};
    }

    SystemProxySettings& systemProxy() override { return proxy_; }
    LoginItem& loginItem() override { return loginItem_; }
    // The registry is the only way Windows has: nothing to say.
    std::string startupNote() override { return {}; }

private:
    struct Child {
        Handle process;
        Handle job;
    };

    static std::filesystem::path windowsDirectory() {
        wchar_t buffer[MAX_PATH + 1] = {};
        const UINT n = GetWindowsDirectoryW(buffer, MAX_PATH);
        // A count above the buffer means that the path did not fit, and zero that the call failed;
        // both take the usual location.
        return n > 0 && n <= MAX_PATH ? std::filesystem::path(buffer) : std::filesystem::path(L"C:\\Windows");
    }

    static std::filesystem::path imagePathOf(DWORD pid) {
        // The limited query right is granted for more processes than the full one, including many
        // that run elevated.
        Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        if (!process) return {};
        // Room for the longest path Windows allows. The size goes in as the room and comes back as
        // the length without the terminator.
        std::wstring buffer(32768, L'\0');
        DWORD size = static_cast<DWORD>(buffer.size());
        if (!QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &size)) return {};
        buffer.resize(size);
        return std::filesystem::path(buffer);
    }

    std::unique_ptr<UserRegistry> registry_;
    RegistryProxySettings proxy_;
    RegistryLoginItem loginItem_;
    std::mutex mutexesLock_;  // guards mutexes_
    std::vector<HANDLE> mutexes_;
    std::mutex childrenLock_;                         // guards children_
    std::map<int, std::shared_ptr<Child>> children_;  // started here and not yet waited for
};

}  // namespace

std::unique_ptr<Platform> makeWin32Platform() { return std::make_unique<Win32Platform>(); }

}  // namespace velmo
