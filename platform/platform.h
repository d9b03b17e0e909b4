#pragma once
// Everything the client needs from the operating system, by purpose. The logic reaches the
// system only through this interface; posix/ stands in for Windows so the client runs here,
// and win32/ will fill the same interface on Windows.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_system.h"
#include "common/ip_literals.h"
#include "common/result.h"
#include "platform/desktop_settings.h"

namespace velmo {

struct ProcessEntry {
    int pid = 0;
    std::string imageName;  // executable name without directory
    // Full path of its executable, as it was when the process started (a file replaced since
    // still names the old path); empty when the system does not tell.
    std::filesystem::path imagePath;
};

// A started child process.
struct ChildProcess {
    int pid = 0;
};

struct SpawnOptions {
    std::filesystem::path program;
    std::vector<std::string> args;                // without the program itself
    std::map<std::string, std::string> extraEnv;  // added to the client's own environment
    std::filesystem::path outputFile;             // stdout and stderr go here (appended); empty: discarded
    std::filesystem::path workingDir;             // empty: the client's own
};

class Platform {
public:
    virtual ~Platform() = default;

    // --- paths
    // The roaming application-data base directory; empty when it cannot be determined.
    virtual std::filesystem::path appDataBase() = 0;
    // The per-user temporary directory, without a trailing separator.
    virtual std::filesystem::path tempDir() = 0;
    // A directory that only this user can enter, for the start-up log and the single-instance
    // lock: where the temporary directory is shared by every user (/tmp), a file there is
    // anybody's to plant. An error, naming the directory and why, when none can be had.
    virtual Result<std::filesystem::path> privateDir() { return tempDir(); }
    virtual Result<std::filesystem::path> executablePath() = 0;
    // Removes the "downloaded from the internet" mark of the client's executable; failures ignored.
    virtual void removeDownloadMark() = 0;

    // --- single instance
    // Creates or opens the machine-wide named mutex. Answers true when another process already
    // holds it. When it answers false this process now holds it until it ends.
    virtual bool createNamedMutex(const std::string& name) = 0;
    // Whether the mutex can be made or opened at all; an error naming the cause when something
    // stands in its place (where the mutex is a file: a link, a FIFO, another user's file).
    virtual Status checkNamedMutex(const std::string&) { return {}; }

    // --- processes
    virtual int currentProcessId() = 0;
    // The processes this user can see; nullopt when no snapshot can be taken.
    virtual std::optional<std::vector<ProcessEntry>> snapshotProcesses() = 0;
    // The arguments a process was started with (the program first); nullopt when the system
    // does not tell.
    virtual std::optional<std::vector<std::string>> processArguments(int pid) {
        (void)pid;
        return std::nullopt;
    }
    // Ends the process at once; false when it could not be ended.
    virtual bool terminateProcess(int pid) = 0;
    // The image names of this client, its older name and the web view hosts, as this
    // platform's process snapshot reports them.
    virtual std::vector<std::string> staleImageNames() = 0;
    // Starts a program without a console window, in its own process group.
    virtual Result<ChildProcess> spawnProcess(const SpawnOptions& options) = 0;
    // Ends a process and every process it started.
    virtual void killProcessTree(const ChildProcess& child) = 0;
    // Waits until the child ends and returns its exit code (or 128 + signal).
    virtual int waitProcess(const ChildProcess& child) = 0;

    // --- user interface
    // Shows an error box and returns when the user closes it.
    virtual void showErrorBox(const std::string& caption, const std::string& text) = 0;
    // Brings the top-level windows of a process (the app window's browser) back to the front,
    // restored when minimised and shown when hidden; does nothing where the platform cannot.
    virtual void raiseWindowsOf(int pid) { (void)pid; }
    // Opens an address or a folder with the user's default handler, never through a shell.
    virtual Status shellOpen(const std::string& target) = 0;

    // --- desktop settings
    // The user's system proxy, which sends their traffic into the engine.
    virtual SystemProxySettings& systemProxy() = 0;
    // What starts the client when the user logs in.
    virtual LoginItem& loginItem() = 0;
    // One line for the start-up log on how the desktop settings are reached; empty when there
    // is nothing to say (the platform has only the one way).
    virtual std::string startupNote() = 0;
};

// --- the machine's ports

// The program that listens on TCP `port` of this machine, as "<name> (pid <id>)", or empty
// when nobody does or the system does not tell.
std::string describePortHolder(int port);

// Where the POSIX build keeps the desktop settings (system proxy and login item).
enum class DesktopSettingsSource {
    RegistryFile,  // the JSON file that stands in for the per-user registry (tests, the demo)
    LinuxDesktop,  // the session's own proxy settings and an XDG autostart entry
};

struct PosixPlatformOptions {
    // The JSON file that stands in for the per-user registry.
    std::filesystem::path registryFile;
    DesktopSettingsSource desktopSettings = DesktopSettingsSource::RegistryFile;
    // For the Linux desktop: XDG_CURRENT_DESKTOP, and the folder of the user's autostart entries.
    std::string currentDesktop;
    std::filesystem::path autostartFolder;

    // VELMO_REGISTRY_FILE set: that registry file. Otherwise the Linux desktop, from
    // XDG_CURRENT_DESKTOP, XDG_CONFIG_HOME and HOME.
    static PosixPlatformOptions fromEnvironment();
};

std::unique_ptr<Platform> makePosixPlatform(PosixPlatformOptions options = PosixPlatformOptions::fromEnvironment());

}  // namespace velmo
