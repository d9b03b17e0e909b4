#include "tunnel/system_proxy.h"

#include <utility>

#include "common/files.h"

namespace velmo::tunnel {

Status SystemProxy::setProxy(const std::string& address) {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    if (!remembered_.empty() && !unsaved_ && !std::filesystem::exists(remembered_, ec)) {
        // What the user had, unless it is ours already (a run that ended without cleaning up
        // and left nothing to put back).
        auto ours = settings_.pointsAt(kEngineAddress);
        if (ours && !*ours) {
            if (auto captured = settings_.capture(kEngineAddress); captured && !captured->empty()) {
                // A file that cannot be written (a full disk) still leaves this run able to put
                // the user's proxy back; only a crash on top of it loses it.
                if (!writeFileAtomic(remembered_, *captured, kPrivateFileMode)) unsaved_ = std::move(*captured);
            }
        }
    }
    return settings_.set(address, kProxyBypass);
}

void SystemProxy::clearProxy() {
    std::lock_guard lock(mutex_);
    putBackLocked();
}

void SystemProxy::clearStaleProxy() {
    std::lock_guard lock(mutex_);
    // Settings that cannot be read are left as they are.
    auto ours = settings_.pointsAt(kEngineAddress);
    if (!ours) return;
    if (*ours) return putBackLocked();
    // The user set a proxy of their own since: theirs stays, and what was kept is outdated.
    std::error_code ec;
    if (!remembered_.empty()) std::filesystem::remove(remembered_, ec);
}

void SystemProxy::putBackLocked() {
    std::error_code ec;
    if (remembered_.empty()) {
        (void)settings_.clear();
        return;
    }
    auto ours = settings_.pointsAt(kEngineAddress);
    if (unsaved_) {
        std::string captured = *std::exchange(unsaved_, std::nullopt);
        if (!ours || *ours) {
            if (!settings_.restore(captured)) (void)settings_.clear();  // cannot do better than off
        }
        return;
    }
    if (!std::filesystem::exists(remembered_, ec)) {
        // Nothing kept: only a proxy of ours is switched off; the user's own stays as it is
        // (the clear at the start of every connect comes before anything is kept).
        if (!ours || *ours) (void)settings_.clear();
        return;
    }
    if (!ours) {
        (void)settings_.clear();  // the file is kept for a later clear that can read the settings
        return;
    }
    if (*ours) {
        auto captured = readFile(remembered_);
        if (!captured || !settings_.restore(*captured)) (void)settings_.clear();  // cannot do better than off
    }
    // Else the user changed the proxy while ours was set: their new value stays.
    std::filesystem::remove(remembered_, ec);
}

}  // namespace velmo::tunnel
