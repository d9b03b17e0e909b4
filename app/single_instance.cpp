#include "app/single_instance.h"

#include <algorithm>
#include <thread>

#include "api/api_token.h"
#include "common/files.h"
#include "common/json.h"

namespace velmo {

using namespace std::chrono_literals;

// The check is also the claim: the same call creates or opens the mutex, so a first copy needs no
// claimMutex.
bool SingleInstance::isSecondInstance() { return platform_.createNamedMutex(kInstanceMutexName); }

void SingleInstance::claimMutex() { (void)platform_.createNamedMutex(kInstanceMutexName); }

HttpRequest SingleInstance::requestToRunning(const std::string& address, const std::string& method,
                                             const std::string& path) {
    HttpRequest req;
    req.method = method;
    req.url = "http://" + address + path;
    if (method == "POST") {
        req.headers = {{"Content-Type", "application/json"}};
        req.body = "";
    }
    // The running copy answers only with its own token, which it saved beside the port file.
    if (const std::string token = api::ApiToken::readSaved(appDir_); !token.empty())
        req.headers.emplace_back(std::string(api::ApiToken::kHeader), token);
    req.timeout = 2s;
    return req;
}

bool SingleInstance::showRunningInstance() {
    const std::string address = readSavedPort();
    if (address.empty()) return false;
    HttpRequest info = requestToRunning(address, "GET", "/api/info");
    info.maxReplyBytes = 16 * 1024;
    auto answer = http_.send(info);
    if (!answer || answer->status != 200) return false;
    std::string version;
    if (!readJsonRecord(answer->body, [&](JsonFields& f) { f.read("version", version); }) || version != VELMO_VERSION)
        return false;
    auto shown = http_.send(requestToRunning(address, "POST", "/api/show"));
    return shown && shown->status >= 200 && shown->status < 300;
}

void SingleInstance::signalRunningInstance() {
    const std::string address = readSavedPort();
    if (address.empty()) return;
    (void)http_.send(requestToRunning(address, "POST", "/api/shutdown"));
    std::this_thread::sleep_for(800ms);
}

void SingleInstance::killStaleProcesses() {
    const int self = platform_.currentProcessId();
    auto processes = platform_.snapshotProcesses();
    if (!processes) return;
    const auto names = platform_.staleImageNames();
    for (const ProcessEntry& p : *processes) {
        // This process may carry a name from the stale list itself, so its own id is ruled out
        // before names are compared.
        if (p.pid == self || p.pid == 0) continue;
        if (std::find(names.begin(), names.end(), p.imageName) != names.end()) platform_.terminateProcess(p.pid);
    }
    std::this_thread::sleep_for(400ms);
}

void SingleInstance::savePort(const std::string& address) {
    (void)appDir_.ensure();  // a failure shows up as the write error below
    // Without the file a later copy finds no one to hand over to and starts as the first.
    (void)writeFileAtomic(portFilePath(), address, kPrivateFileMode);
}

std::string SingleInstance::readSavedPort() {
    (void)appDir_.ensure();
    auto text = readFile(portFilePath());
    return text ? *text : std::string();
}

}  // namespace velmo
