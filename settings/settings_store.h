#pragma once
// The user's settings: one record in memory, mirrored in settings.json.

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/app_dir.h"
#include "common/json.h"
#include "common/result.h"

namespace velmo {

class Platform;

struct Settings {
    bool closeToTray = true;
    bool startMinimized = false;
    bool exitOnClose = false;  // only used when saving: forces closeToTray off
    bool autoConnect = false;
    bool runAtStartup = false;
    std::string selectedMaskId = "auto";
    std::string selectedProtocol = "auto";
    std::string selectedServerId;
    std::string selectedServerHost;
    bool killSwitch = false;
    bool adBlocker = false;
    std::string locale = "ru";

    // The record with every field false or empty: what a file or body is read into, so that a
    // key it lacks reads as false or empty rather than as its default.
    static Settings zero();

    bool operator==(const Settings&) const = default;
};

// The record's JSON form, fields in declared order.
JsonRecord settingsToJson(const Settings& s);
// Reads a JSON text into a zeroed record (tolerant reading; wrong types are an error).
Result<Settings> settingsFromJson(std::string_view text);

class SettingsStore {
public:
    SettingsStore(AppDir& appDir, Platform& platform);

    // Reads settings.json once at start; a missing or unreadable file keeps the current values.
    void load();
    // A copy of the current settings.
    Settings get() const;
    // The current settings as the JSON reply text of "/api/settings", made once per change.
    std::string replyText() const;
    // Replaces the whole record in memory, in the file and in the login item (run at start-up).
    Status save(Settings s);
    // Copy, change and store as one step: no other save can slip in between the copy and the
    // store, so two changes made at the same moment never lose each other.
    Status update(const std::function<void(Settings&)>& change);
    // Makes the login item agree with the loaded runAtStartup (an uninstall that kept the
    // settings removed the item; a reinstall may have moved the program).
    Status syncRunAtStartup();

    std::filesystem::path path() const { return appDir_.file("settings.json"); }

private:
    Status saveLocked(Settings s);
    Status applyRunAtStartup(bool on);

    AppDir& appDir_;
    Platform& platform_;
    std::mutex saveMutex_;  // serialises saves: memory, file and login item in one go
    // Stores `s` as the current record with its reply text.
    void setCurrent(const Settings& s);

    mutable std::shared_mutex mutex_;  // guards current_ and replyText_
    Settings current_;
    std::string replyText_;
};

}  // namespace velmo
