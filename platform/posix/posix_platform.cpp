// POSIX stand-ins for the Windows operations of platform.h.
//
// The "machine" of a named mutex is the temporary directory: the mutex is a lock file there,
// held with flock. Process snapshots follow the same rule: they list this user's processes
// that run with the same temporary directory, so a client started in a sandbox (tests, a
// second account) never ends processes outside it.
//
// The desktop settings are chosen once, when the platform is made: the JSON file that stands in
// for the registry (VELMO_REGISTRY_FILE, as the tests and the demo set it), or the Linux desktop's
// own proxy settings and an XDG autostart entry.

#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/trim.h"
#include "common/files.h"
#include "platform/linux/autostart_entry.h"
#include "platform/linux/desktop_proxy.h"
#include "platform/registry_settings.h"
#include "common/utf8_text.h"

extern char** environ;

namespace velmo {
namespace {

std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

// The value of TMPDIR in a process's environment block, or nullopt if it cannot be read.
std::optional<std::string> processTmpDir(int pid) {
    auto env = readFile("/proc/" + std::to_string(pid) + "/environ");
    if (!env) return std::nullopt;
    std::string_view all = *env;
    while (!all.empty()) {
        auto end = all.find('\0');
        std::string_view entry = all.substr(0, end);
        if (entry.starts_with("TMPDIR=")) return std::string(entry.substr(7));
        if (end == std::string_view::npos) break;
        all.remove_prefix(end + 1);
    }
    return std::string();
}

// What keeps `dir` from being a directory only this user can enter; empty when nothing does.
std::string notPrivateDir(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return "a link, not followed";
    if (!S_ISDIR(st.st_mode)) return "not a directory";
    if (st.st_uid != ::geteuid()) return "a directory of another user (uid " + std::to_string(st.st_uid) + ")";
    if ((st.st_mode & 077) != 0) return "open to other users";
    return {};
}

// The start-up log's and the lock's directory: $XDG_RUNTIME_DIR, which the session makes for
// this user alone, when it is that; else a directory of the client's own in the temporary
// directory, made 0700 and found to be this user's alone.
Result<std::filesystem::path> findPrivateDir(const std::filesystem::path& tempDir) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        if (notPrivateDir(runtime).empty()) return std::filesystem::path(runtime);
    }
    const std::filesystem::path own = tempDir / ("velmo-vpn-" + std::to_string(::geteuid()));
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST)
        return Error{own.string() + ": cannot be made: " + std::strerror(errno)};
    if (std::string why = notPrivateDir(own); !why.empty()) return Error{own.string() + ": " + why};
    return own;
}

// Reaps a child that nobody waits for, so it does not linger as a zombie.
void reapInBackground(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
}

Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, char** env,
                    const std::filesystem::path& output, const std::filesystem::path& workingDir, bool searchPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    } else {
        // Never through a link: the output file is the client's own.
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    }
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The child gets its three standard streams and nothing else: no listening socket, no
    // connection, no lock file of the client, whether or not it was opened close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = searchPath ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), env)
                        : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Error{"start " + program + ": " + std::strerror(rc)};
    return pid;
}

// The system proxy and the login item, chosen once at start; the proxy and the login item
// may keep a reference to the registry file, which therefore lives as long as they do.
struct DesktopSettings {
    std::unique_ptr<UserRegistry> registry;
    std::unique_ptr<SystemProxySettings> proxy;
    std::unique_ptr<LoginItem> loginItem;
    std::string note;  // for the start-up log; empty for the registry file
};

DesktopSettings makeDesktopSettings(const PosixPlatformOptions& options) {
    DesktopSettings out;
    switch (options.desktopSettings) {
        case DesktopSettingsSource::RegistryFile:
            out.registry = makeRegistryFile(options.registryFile);
            out.proxy = std::make_unique<RegistryProxySettings>(*out.registry);
            out.loginItem = std::make_unique<RegistryLoginItem>(*out.registry);
            break;
        case DesktopSettingsSource::LinuxDesktop: {
            auto choice = chooseDesktopProxy(options.currentDesktop);
            out.proxy = std::move(choice.settings);
            out.note = std::move(choice.note);
            out.loginItem = std::make_unique<AutostartEntry>(options.autostartFolder);
            break;
        }
    }
    return out;
}

class PosixPlatform final : public Platform {
public:
    explicit PosixPlatform(const PosixPlatformOptions& options) : desktop_(makeDesktopSettings(options)) {}

    std::filesystem::path appDataBase() override {
        if (const char* v = std::getenv("APPDATA"); v && *v) return v;
        if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && *v) return v;
        if (const char* v = std::getenv("HOME"); v && *v) return std::filesystem::path(v) / ".config";
        return {};
    }

    std::filesystem::path tempDir() override {
        std::string dir = envOr("TMPDIR", "/tmp");
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        return dir;
    }

    Result<std::filesystem::path> privateDir() override {
        std::call_once(privateDirOnce_, [this] { privateDir_ = findPrivateDir(tempDir()); });
        return privateDir_;
    }

    Status checkNamedMutex(const std::string& name) override {
        auto dir = privateDir();
        if (!dir) return Error{dir.error()};
        return checkOwnRegularFile(*dir / lockFileName(name));
    }

    Result<std::filesystem::path> executablePath() override {
        std::error_code ec;
        auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return Error{"executable path: " + ec.message()};
        return p;
    }

    void removeDownloadMark() override {}

    static std::string lockFileName(const std::string& name) {
        std::string file = "velmo-mutex-" + name + ".lock";
        std::replace_if(
            file.begin(), file.end(), [](char c) { return c == '\\' || c == '/'; }, '_');
        return file;
    }

    bool createNamedMutex(const std::string& name) override {
        auto dir = privateDir();
        if (!dir) return false;  // the call failed: run as the only copy (the start refuses first)
        int fd =
            ::open((*dir / lockFileName(name)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd < 0) return false;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            ::close(fd);
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return errno == EWOULDBLOCK;
        }
        std::lock_guard lock(mutexFdsLock_);
        mutexFds_.push_back(fd);  // held until the process ends
        return false;
    }

    int currentProcessId() override { return static_cast<int>(::getpid()); }

    std::optional<std::vector<ProcessEntry>> snapshotProcesses() override {
        DIR* dir = ::opendir("/proc");
        if (!dir) return std::nullopt;
        const auto ownTmp = processTmpDir(::getpid()).value_or("");
        const uid_t uid = ::getuid();
        std::vector<ProcessEntry> out;
        while (dirent* e = ::readdir(dir)) {
            char* end = nullptr;
            long pid = std::strtol(e->d_name, &end, 10);
            if (*end != '\0' || pid <= 0) continue;
            std::string base = "/proc/" + std::string(e->d_name);
            struct stat st {};
            if (::stat(base.c_str(), &st) != 0 || st.st_uid != uid) continue;
            auto tmp = processTmpDir(static_cast<int>(pid));
            if (!tmp || *tmp != ownTmp) continue;
            auto comm = readFile(base + "/comm");
            if (!comm) continue;
            std::error_code ec;
            std::string image = std::filesystem::read_symlink(base + "/exe", ec).string();
            // A file replaced or removed since the start still names its old path.
            constexpr std::string_view kDeleted = " (deleted)";
            if (image.ends_with(kDeleted)) image.erase(image.size() - kDeleted.size());
            out.push_back({static_cast<int>(pid), std::string(trimmedEnd(*comm, "\r\n ")), image});
        }
        ::closedir(dir);
        return out;
    }

    std::optional<std::vector<std::string>> processArguments(int pid) override {
        auto text = readFile("/proc/" + std::to_string(pid) + "/cmdline");
        if (!text || text->empty()) return std::nullopt;
        std::vector<std::string> args;
        std::string_view rest = *text;
        while (!rest.empty()) {
            const auto nul = rest.find('\0');
            args.emplace_back(rest.substr(0, nul));
            if (nul == std::string_view::npos) break;
            rest.remove_prefix(nul + 1);
        }
        return args;
    }

    bool terminateProcess(int pid) override { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

    std::vector<std::string> staleImageNames() override { return {"velmo-vpn", "vpn-win", "msedgewebview2"}; }

    Result<ChildProcess> spawnProcess(const SpawnOptions& options) override {
        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e) {
            std::string_view entry(*e);
            auto eq = entry.find('=');
            if (eq != std::string_view::npos && options.extraEnv.count(std::string(entry.substr(0, eq)))) continue;
            envStrings.emplace_back(entry);
        }
        for (const auto& [k, v] : options.extraEnv) envStrings.push_back(k + "=" + v);
        std::vector<char*> env;
        for (auto& s : envStrings) env.push_back(s.data());
        env.push_back(nullptr);
        std::lock_guard lock(childrenLock_);
        auto pid =
            spawn(options.program.string(), options.args, env.data(), options.outputFile, options.workingDir, false);
        if (!pid) return Error{pid.error()};
        collected_.erase(*pid);  // the id now names this new child
        return ChildProcess{*pid};
    }

    // Once a child has been collected its id is free for any new process of the machine, and
    // so is its process group's: it is never signalled again. Collecting and signalling take
    // turns under `childrenLock_`, so a kill either reaches the child (dead or alive, still
    // holding its id) or sees it collected.
    void killProcessTree(const ChildProcess& child) override {
        if (child.pid <= 0) return;
        std::lock_guard lock(childrenLock_);
        if (collected_.count(child.pid)) return;
        ::kill(-child.pid, SIGKILL);
        ::kill(child.pid, SIGKILL);
    }

    int waitProcess(const ChildProcess& child) override {
        // Wait for the end without collecting it, so the id stays reserved meanwhile.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) < 0) {
            if (errno != EINTR) break;
        }
        std::lock_guard lock(childrenLock_);
        int status = 0;
        pid_t got = 0;
        while ((got = ::waitpid(child.pid, &status, 0)) < 0 && errno == EINTR) {}
        if (got < 0) return -1;
        collected_.insert(child.pid);
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return -1;
    }

    void showErrorBox(const std::string& caption, const std::string& text) override {
        std::string line = caption + ": " + text + "\n";
        (void)!::write(2, line.data(), line.size());
        // With a desktop session, also show a real dialog and wait until it is closed.
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) return;
        auto pid = spawn("zenity", {"--error", "--title=" + caption, "--text=" + text}, environ, {}, {}, true);
        if (!pid) return;
        int status = 0;
        while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {}
    }

    void raiseWindowsOf(int pid) override {
        // On X11, through xdotool where it is installed: the browser's named windows (its
        // helper windows have no name) are activated, which brings a minimised one back.
        const char* display = std::getenv("DISPLAY");
        if (pid <= 0 || !display || !*display) return;
        auto helper = spawn("xdotool", {"search", "--pid", std::to_string(pid), "--name", ".", "windowactivate", "%@"},
                            environ, {}, {}, true);
        if (helper) reapInBackground(*helper);
    }

    Status shellOpen(const std::string& target) override {
        auto pid = spawn("xdg-open", {target}, environ, {}, {}, true);
        if (!pid) return Error{pid.error()};
        reapInBackground(*pid);
        return {};
    }

    SystemProxySettings& systemProxy() override { return *desktop_.proxy; }
    LoginItem& loginItem() override { return *desktop_.loginItem; }
    std::string startupNote() override { return desktop_.note; }

private:
    DesktopSettings desktop_;
    std::once_flag privateDirOnce_;
    Result<std::filesystem::path> privateDir_ = Error{"not looked for"};
    std::mutex mutexFdsLock_;
    std::vector<int> mutexFds_;
    std::mutex childrenLock_;  // guards collected_; held across spawning, signalling, collecting
    std::set<int> collected_;  // children started here and collected since (ids that may be reused)
};

}  // namespace

std::string describePortHolder(int port) {
    // The listening socket's inode from the kernel's socket tables, then the process that holds
    // a descriptor of it (only this user's processes can be looked into).
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, "%04X", static_cast<unsigned>(port) & 0xffffu);
    std::string inode;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto text = readFile(table, size_t{16} << 20);
        if (!text) continue;
        std::istringstream lines(*text);
        std::string line;
        std::getline(lines, line);  // the header
        while (inode.empty() && std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  node))
                continue;
            const auto colon = local.rfind(':');
            if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == portHex && node != "0")
                inode = node;
        }
        if (!inode.empty()) break;
    }
    if (inode.empty()) return {};
    const std::string target = "socket:[" + inode + "]";
    DIR* proc = ::opendir("/proc");
    if (!proc) return {};
    std::string found;
    while (found.empty()) {
        dirent* e = ::readdir(proc);
        if (!e) break;
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        const std::string base = "/proc/" + std::string(e->d_name);
        std::error_code ec;
        for (std::filesystem::directory_iterator fd(base + "/fd", ec), last; !ec && fd != last; fd.increment(ec)) {
            std::error_code linkError;
            if (std::filesystem::read_symlink(fd->path(), linkError).string() != target) continue;
            auto comm = readFile(base + "/comm");
            found = (comm ? std::string(trimmedEnd(*comm, "\r\n ")) : std::string("?")) + " (pid " +
                    std::to_string(pid) + ")";
            break;
        }
    }
    ::closedir(proc);
    return found;
}

PosixPlatformOptions PosixPlatformOptions::fromEnvironment() {
    PosixPlatformOptions o;
    if (auto file = environmentText("VELMO_REGISTRY_FILE"); file && !file->empty()) {
        o.desktopSettings = DesktopSettingsSource::RegistryFile;
        o.registryFile = pathFromUtf8(*file);
    } else {
        o.desktopSettings = DesktopSettingsSource::LinuxDesktop;
        o.currentDesktop = environmentText("XDG_CURRENT_DESKTOP").value_or("");
        o.autostartFolder = velmo::autostartFolder(environmentText("XDG_CONFIG_HOME"), environmentText("HOME"));
    }
    return o;
}

std::unique_ptr<Platform> makePosixPlatform(PosixPlatformOptions options) {
    return std::make_unique<PosixPlatform>(options);
}

}  // namespace velmo
