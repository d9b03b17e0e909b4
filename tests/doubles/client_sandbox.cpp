/*
 * Runs real programs against a temporary directory tree and a filtered copy of the caller's
 * environment, then watches them from outside through files, exit codes and HTTP. The constructor
 * prepares the directories and the base environment; spawn() copies that environment at each
 * start, so changes made through env() or useLinuxDesktop() reach later processes and not running
 * ones. started_ holds the pids spawned and exitCodes_ the ones already reaped, which waitExit(),
 * running() and the destructor consult before they touch a pid again. Settings and scripts go in
 * before startClient(); waitForServing() follows, and the HTTP client comes last because the token
 * is read from disk at that moment.
 */
#include "tests/doubles/client_sandbox.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace velmo::testing {

using namespace std::chrono_literals;

ClientSandbox::ClientSandbox() {
    std::filesystem::create_directories(appData());
    std::filesystem::create_directories(tmp());
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(runDir());
    std::filesystem::permissions(runDir(), std::filesystem::perms::owner_all);
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        // The first '=' splits the entry, so the value may hold more of them: A=b=c gives key A
        // and value b=c.
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string key = entry.substr(0, eq);
        // Nothing of the caller's desktop: no window, no tray icon on its session bus, no
        // desktop proxy. A test that wants a bus or a desktop sets its own.
        if (key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key == "DBUS_SESSION_BUS_ADDRESS" ||
            key == "XDG_CURRENT_DESKTOP" || key.rfind("VELMO_", 0) == 0)
            continue;
        env_[key] = entry.substr(eq + 1);
    }
    env_["APPDATA"] = appData().string();
    env_["TMPDIR"] = tmp().string();
    env_["XDG_RUNTIME_DIR"] = runDir().string();
    env_["VELMO_REGISTRY_FILE"] = registryFile().string();
    env_["PATH"] = bin().string() + ":" + (env_.count("PATH") ? env_["PATH"] : "/usr/bin:/bin");
}

void ClientSandbox::useLinuxDesktop(const std::string& desktop) {
    std::filesystem::create_directories(configHome());
    env_.erase("VELMO_REGISTRY_FILE");
    env_["XDG_CONFIG_HOME"] = configHome().string();
    env_["XDG_CURRENT_DESKTOP"] = desktop;
}

ClientSandbox::~ClientSandbox() {
    for (int pid : started_) {
        // The number of a reaped process may already belong to an unrelated one, so pids with a
        // stored exit code are neither signalled nor waited for.
        if (exitCodes_.count(pid)) continue;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        ::kill(pid, SIGCONT);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

int ClientSandbox::spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& extraEnv, const std::string& outputName) {
    auto env = env_;
    for (const auto& [k, v] : extraEnv) env[k] = v;
    std::vector<std::string> envStrings;
    // Both string vectors are complete before the first data() pointer is taken: a push_back that
    // reallocates moves the strings and would leave envp or argv pointing at freed memory. They
    // also have to outlive the posix_spawn call.
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{program.string()};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = (dir_ / outputName).string();
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_APPEND keeps the earlier output when several programs are started with the same output
    // name.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 asks for a new group whose id is the child's pid, which is what lets kill(-pid, ...)
    // reach the descendants that stay in it.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number. The pid is recorded after this test, so the destructor
    // never signals a process that failed to start.
    if (rc != 0) throw std::runtime_error("cannot start " + program.string());
    started_.push_back(pid);
    return pid;
}

int ClientSandbox::startClient() {
    static int count = 0;
    // The output file needs a name before the pid is known, hence a counter now and the rename to
    // output(pid) after the start.
    std::string name = "client-start-" + std::to_string(++count) + ".txt";
    // Taken before the start. Taken later, it could already describe the new client's file, and
    // waitForServing() would wait for a change that has happened.
    portAtLastStart_ = portFileStamp();
    int pid = spawn(VELMO_BINARY, {}, {}, name);
    std::error_code ec;
    std::filesystem::rename(dir_ / name, output(pid), ec);  // the open file follows the rename
    return pid;
}

std::optional<ClientSandbox::FileStamp> ClientSandbox::portFileStamp() const {
    struct stat st {};
    if (::stat((appDir() / "port").c_str(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<unsigned long long>(st.st_ino),
                     static_cast<long long>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::optional<std::string> ClientSandbox::waitForServing(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // If there was no port file at the last start, portAtLastStart_ is empty and differs from
        // every stamp, so the first file to appear counts. A file without an address yet just
        // leads to another round.
        if (auto now = portFileStamp(); now && now != portAtLastStart_) {
            std::ifstream in(appDir() / "port");
            std::string address;
            if (std::getline(in, address) && !address.empty()) return address;
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

bool ClientSandbox::waitForLog(const std::string& text, int count, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int seen = 0;
        for (const auto& m : logMessages())
            if (m.find(text) != std::string::npos) ++seen;
        if (seen >= count) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::optional<int> ClientSandbox::waitExit(int pid, std::chrono::seconds limit) {
    // A process can be reaped once, so a repeated call answers from the stored code.
    if (auto it = exitCodes_.find(pid); it != exitCodes_.end()) return it->second;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // For example, exit(3) gives 3 and death by SIGKILL (9) gives 137.
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            exitCodes_[pid] = code;
            ::kill(-pid, SIGKILL);  // whatever it left in its group
            return code;
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

bool ClientSandbox::running(int pid) {
    if (exitCodes_.count(pid)) return false;
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // Asking is enough to reap a process that has ended, so its code is stored here for a later
    // waitExit().
    if (r == pid) {
        exitCodes_[pid] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

std::string ClientSandbox::startupLogText() const { return slurp(runDir() / "vmvpn-debug.log"); }

std::vector<std::string> ClientSandbox::logMessages() const {
    std::vector<std::string> out;
    std::istringstream in(startupLogText());
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The message starts after the first "] ", so "[stamp] ready" gives "ready". A line
        // without that mark is kept whole.
        auto close = line.find("] ");
        out.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
    return out;
}

void ClientSandbox::writeSettings(const std::string& json) {
    std::filesystem::create_directories(appDir());
    std::ofstream(appDir() / "settings.json") << json;
}

void ClientSandbox::writeScript(const std::string& name, const std::string& body) {
    auto path = bin() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
}

int startStandInService(ClientSandbox& sandbox, int port) {
    int pid = sandbox.spawn(std::filesystem::path(VELMO_DOUBLES_DIR) / "velmo-dev-service",
                            {"--port", std::to_string(port), "--quiet"});
    httplib::Client probe("127.0.0.1", port);
    bool up = false;
    // Up to 500 probes with pauses of 20 ms give the service about ten seconds, plus the time the
    // probes take. Any HTTP reply counts, whatever its status.
    for (int i = 0; i < 500 && !up; ++i) {
        up = static_cast<bool>(probe.Get("/"));
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!up) return -1;
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    // Set once the service answers, for processes started from here on.
    sandbox.env()["VELMO_SERVICE_API"] = origin;
    sandbox.env()["VELMO_SITE_URL"] = origin;
    return pid;
}

std::string ClientSandbox::apiToken() const { return slurp(appDir() / "api-token"); }

httplib::Client apiClient(const ClientSandbox& sandbox, int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(30);
    useRunToken(c, sandbox);
    return c;
}

void useRunToken(httplib::Client& client, const ClientSandbox& sandbox) {
    client.set_default_headers({{"X-Velmo-Token", sandbox.apiToken()}});
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace velmo::testing
