#include "app/single_instance.h"

#include <algorithm>
#include <thread>

#include "api/api_token.h"
#include "common/files.h"

namespace velmo {

using namespace std::chrono_literals;

bool SingleInstance::isSecondInstance() { return platform_.createNamedMutex(kInstanceMutexName); }

void SingleInstance::claimMutex() { (void)platform_.createNamedMutex(kInstanceMutexName); }

void SingleInstance::signalRunningInstance() {
    const std::string address = readSavedPort();
    if (address.empty()) return;
    HttpRequest req;
    req.method = "POST";
    req.url = "http://" + address + "/api/shutdown";
    req.headers = {{"Content-Type", "application/json"}};
    // The running copy answers only with its own token, which it saved beside the port file.
    if (const std::string token = api::ApiToken::readSaved(appDir_); !token.empty())
        req.headers.emplace_back(std::string(api::ApiToken::kHeader), token);
    req.body = "";
    req.timeout = 2s;
    (void)http_.send(req);
    std::this_thread::sleep_for(800ms);
}

void SingleInstance::killStaleProcesses() {
    const int self = platform_.currentProcessId();
    auto processes = platform_.snapshotProcesses();
    if (!processes) return;
    const auto names = platform_.staleImageNames();
    for (const ProcessEntry& p : *processes) {
        if (p.pid == self || p.pid == 0) continue;
        if (std::find(names.begin(), names.end(), p.imageName) != names.end()) platform_.terminateProcess(p.pid);
    }
    std::this_thread::sleep_for(400ms);
}

void SingleInstance::savePort(const std::string& address) {
    (void)appDir_.ensure();
    (void)writeFileAtomic(portFilePath(), address, kPrivateFileMode);
}

std::string SingleInstance::readSavedPort() {
    (void)appDir_.ensure();
    auto text = readFile(portFilePath());
    return text ? *text : std::string();
}

}  // namespace velmo
