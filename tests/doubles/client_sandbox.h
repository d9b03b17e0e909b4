#pragma once
// Runs the real client binary in a sandbox of its own: a temporary APPDATA, TMPDIR and
// registry file, a bin/ directory first on PATH for stand-in programs, and no display. With
// useLinuxDesktop() the client keeps its desktop settings as on a Linux desktop instead, with
// the config home in the sandbox.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include "tests/doubles/temp_dir.h"

namespace velmo::testing {

class ClientSandbox {
public:
    ClientSandbox();
    ~ClientSandbox();  // ends every process it started

    std::filesystem::path appData() const { return dir_ / "appdata"; }
    std::filesystem::path appDir() const { return appData() / "velmo-vpn"; }
    std::filesystem::path tmp() const { return dir_ / "tmp"; }
    // XDG_RUNTIME_DIR (mode 0700): where the client keeps its start-up log and its lock.
    std::filesystem::path runDir() const { return dir_ / "run"; }
    std::filesystem::path bin() const { return dir_ / "bin"; }
    std::filesystem::path registryFile() const { return dir_ / "registry.json"; }
    std::filesystem::path configHome() const { return dir_ / "config"; }

    // Clients started from here on keep the system proxy and the login item as on a Linux
    // desktop named `desktop` (XDG_CURRENT_DESKTOP), with XDG_CONFIG_HOME at configHome(),
    // rather than in the registry file.
    void useLinuxDesktop(const std::string& desktop);
    std::filesystem::path root() const { return dir_.path(); }

    // Environment variables for processes in the sandbox (on top of the defaults).
    std::map<std::string, std::string>& env() { return env_; }

    // Starts a program in the sandbox's environment, in its own process group.
    int spawn(const std::filesystem::path& program, const std::vector<std::string>& args = {},
              const std::map<std::string, std::string>& extraEnv = {},
              const std::string& outputName = "spawn-output.txt");
    // Starts the client; its stdout and stderr go to `output(pid)`.
    int startClient();
    std::filesystem::path output(int pid) const { return dir_ / ("client-" + std::to_string(pid) + ".txt"); }

    // Waits until the client started last has written its "port" file, which it does once its
    // API's listener is bound (a request sent from then on is served): the address it names, or
    // nullopt on time-out.
    std::optional<std::string> waitForServing(std::chrono::seconds limit = std::chrono::seconds(30));
    // Waits until the start-up log holds `count` lines containing `text`; false on time-out.
    bool waitForLog(const std::string& text, int count = 1, std::chrono::seconds limit = std::chrono::seconds(30));
    // Waits for the process to end: its exit code (128 + signal when killed), or nullopt on time-out.
    std::optional<int> waitExit(int pid, std::chrono::seconds limit = std::chrono::seconds(30));
    bool running(int pid);

    // The start-up log's messages, one per line, without the time stamp and line end.
    std::vector<std::string> logMessages() const;
    std::string startupLogText() const;

    // The local API's token of the client's current run, as it saved it in its app data
    // directory ("api-token"); empty before the first start.
    std::string apiToken() const;

    // Writes the client's settings.json (the JSON text as given) before a start.
    void writeSettings(const std::string& json);

    // Writes an executable shell script into bin/.
    void writeScript(const std::string& name, const std::string& body);

private:
    // Which "port" file is there: its inode and change time (each save renames a new file in).
    using FileStamp = std::pair<unsigned long long, long long>;
    std::optional<FileStamp> portFileStamp() const;

    TempDir dir_;
    std::optional<FileStamp> portAtLastStart_;
    std::map<std::string, std::string> env_;
    std::vector<int> started_;
    std::map<int, int> exitCodes_;
};

// Starts the stand-in service program in the sandbox on 127.0.0.1:port, waits until it answers
// and points the sandbox's service and site origins at it. Returns its pid, or -1 when it never
// answered.
int startStandInService(ClientSandbox& sandbox, int port);

// The first port the client tries for its API, where a lone client in a fresh namespace serves.
inline constexpr int kClientPort = 12345;

// An HTTP client for the client's API on 127.0.0.1:port that sends the token of the sandbox's
// current client run with every request. Make it once the client serves (the token is saved
// before the server starts); after a restart make a new one.
httplib::Client apiClient(const ClientSandbox& sandbox, int port = kClientPort);
// Makes `client` send the token of the sandbox's current client run with every request.
void useRunToken(httplib::Client& client, const ClientSandbox& sandbox);

// The content of a file, or empty when it cannot be read.
std::string slurp(const std::filesystem::path& path);

}  // namespace velmo::testing
