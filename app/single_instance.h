#pragma once
// One copy per machine: a new copy asks a running one to quit, ends what is left of it and of
// earlier runs, and takes over.

#include <string>

#include "common/app_dir.h"
#include "common/http_client.h"
#include "platform/platform.h"

namespace velmo {

inline constexpr const char* kInstanceMutexName = "Global\\VelmoVPN_Mutex_v8";

class SingleInstance {
public:
    SingleInstance(Platform& platform, AppDir& appDir, HttpClient& http)
        : platform_(platform), appDir_(appDir), http_(http) {}

    // True when another copy holds the single-instance mutex.
    bool isSecondInstance();
    // Creates or opens the mutex again and keeps it.
    void claimMutex();
    // When the copy named by the port file answers (with the token it saved) and is this
    // version, asks it to show its window and returns true: this copy then only exits, and the
    // running one keeps its connection. False for a copy that does not answer, refuses or is
    // another version (an upgrade), which is then taken over.
    bool showRunningInstance();
    // Asks the copy named by the port file to quit (with the token it saved), then waits 800 ms.
    void signalRunningInstance();
    // Ends every other process of the stale-process list, then waits 400 ms.
    void killStaleProcesses();

    std::filesystem::path portFilePath() const { return appDir_.file("port"); }
    // Writes the listen address to the port file; failures are ignored.
    void savePort(const std::string& address);
    // The port file's whole content, or empty.
    std::string readSavedPort();

private:
    HttpRequest requestToRunning(const std::string& address, const std::string& method, const std::string& path);

    Platform& platform_;
    AppDir& appDir_;
    HttpClient& http_;
};

}  // namespace velmo
