#include "settings/settings_store.h"

#include "common/files.h"
#include "platform/platform.h"

namespace velmo {

Settings Settings::zero() {
    Settings s;
    s.closeToTray = false;
    s.selectedMaskId.clear();
    s.selectedProtocol.clear();
    s.locale.clear();
    return s;
}

JsonRecord settingsToJson(const Settings& s) {
    JsonRecord j;
    j["closeToTray"] = s.closeToTray;
    j["startMinimized"] = s.startMinimized;
    j["exitOnClose"] = s.exitOnClose;
    j["autoConnect"] = s.autoConnect;
    j["runAtStartup"] = s.runAtStartup;
    j["selectedMaskId"] = s.selectedMaskId;
    j["selectedProtocol"] = s.selectedProtocol;
    j["selectedServerId"] = s.selectedServerId;
    j["selectedServerHost"] = s.selectedServerHost;
    j["killSwitch"] = s.killSwitch;
    j["adBlocker"] = s.adBlocker;
    j["locale"] = s.locale;
    return j;
}

Result<Settings> settingsFromJson(std::string_view text) {
    Settings s = Settings::zero();
    // A whole record or nothing: null is refused like any other value that is not an object.
    Status st = readJsonObject(text, [&](JsonFields& f) {
        f.read("closeToTray", s.closeToTray)
            .read("startMinimized", s.startMinimized)
            .read("exitOnClose", s.exitOnClose)
            .read("autoConnect", s.autoConnect)
            .read("runAtStartup", s.runAtStartup)
            .read("selectedMaskId", s.selectedMaskId)
            .read("selectedProtocol", s.selectedProtocol)
            .read("selectedServerId", s.selectedServerId)
            .read("selectedServerHost", s.selectedServerHost)
            .read("killSwitch", s.killSwitch)
            .read("adBlocker", s.adBlocker)
            .read("locale", s.locale);
    });
    if (!st) return Error{st.error()};
    return s;
}

SettingsStore::SettingsStore(AppDir& appDir, Platform& platform) : appDir_(appDir), platform_(platform) {
    setCurrent(current_);
}

void SettingsStore::setCurrent(const Settings& s) {
    std::string text = toJsonReply(settingsToJson(s));
    std::unique_lock lock(mutex_);
    current_ = s;
    replyText_ = std::move(text);
}

std::string SettingsStore::replyText() const {
    std::shared_lock lock(mutex_);
    return replyText_;
}

void SettingsStore::load() {
    (void)appDir_.ensure();
    auto text = readFile(path());
    if (!text) return;
    auto parsed = settingsFromJson(*text);
    if (!parsed) return;  // a damaged file is ignored and left as it is
    setCurrent(*parsed);
}

Settings SettingsStore::get() const {
    std::shared_lock lock(mutex_);
    return current_;
}

Status SettingsStore::save(Settings s) {
    std::lock_guard serial(saveMutex_);
    return saveLocked(std::move(s));
}

Status SettingsStore::update(const std::function<void(Settings&)>& change) {
    std::lock_guard serial(saveMutex_);
    Settings s = get();
    change(s);
    return saveLocked(std::move(s));
}

Status SettingsStore::saveLocked(Settings s) {
    if (s.exitOnClose) s.closeToTray = false;
    (void)appDir_.ensure();
    // Memory follows the file: a save that could not be written changes nothing, so what the
    // client goes by is what its next start will find.
    if (Status st = writeFileAtomic(path(), toJsonIndented(settingsToJson(s)), kPrivateFileMode); !st) return st;
    setCurrent(s);
    return applyRunAtStartup(s.runAtStartup);
}

Status SettingsStore::syncRunAtStartup() {
    std::lock_guard serial(saveMutex_);
    return applyRunAtStartup(get().runAtStartup);
}

Status SettingsStore::applyRunAtStartup(bool on) {
    auto exe = platform_.executablePath();
    if (!exe) return Error{exe.error()};
    if (on) return platform_.loginItem().set(*exe);
    // A missing item is normal; only one that cannot be removed is an error.
    return platform_.loginItem().remove();
}

}  // namespace velmo
