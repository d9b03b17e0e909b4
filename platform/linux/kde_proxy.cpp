#include "platform/linux/kde_proxy.h"

#include "common/json.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/kioslaverc.h"
#include "platform/linux/proxy_address.h"
#include "platform/linux/session_bus.h"
#include "platform/platform.h"

namespace velmo {
namespace {

constexpr const char* kGroup = "Proxy Settings";
// A kioslaverc is a few kilobytes; anything near this is not one and is left alone.
constexpr off_t kMaxFileSize = 1 << 20;
constexpr FileMode kNewFileMode = 0600;

std::string systemReason(int err) { return std::strerror(err); }

// The file the change goes to. A kioslaverc that is a symbolic link (dotfile managers keep the
// real file elsewhere) is followed, as KDE's own settings pages do, but only to a regular file
// that belongs to this user: a link to someone else's file, a directory or nowhere is refused
// rather than written through or replaced.
struct Target {
    std::filesystem::path path;
    bool exists = false;
    // An existing file's permission bits replace this default, so that rewriting the file can keep
    // them.
    FileMode mode = kNewFileMode;
    off_t size = 0;
};

Result<Target> locate(const std::filesystem::path& file) {
    struct stat st {};
    // lstat describes a link itself rather than what it points to, which is how a link is noticed
    // here.
    if (::lstat(file.c_str(), &st) != 0) {
        // Only a missing file counts as new; other failures, such as a directory that may not be
        // searched, are errors.
        if (errno == ENOENT) return Target{file};
        return Error{"cannot inspect " + file.string() + ": " + systemReason(errno)};
    }
    std::filesystem::path path = file;
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        // The whole chain of links is resolved because the file is later replaced at this path:
        // replacing it at the link's path would put a plain file where the link was.
        path = std::filesystem::canonical(file, ec);
        if (ec) return Error{file.string() + " is a link that leads nowhere (" + ec.message() + "); left alone"};
        // The first result described the link, so the type, owner and size checks below need a
        // fresh one for the real file.
        if (::lstat(path.c_str(), &st) != 0)
            return Error{"cannot inspect " + path.string() + ": " + systemReason(errno)};
    }
    const std::string shown = path == file ? file.string() : file.string() + " (a link to " + path.string() + ")";
    if (!S_ISREG(st.st_mode)) return Error{shown + " is not a regular file; left alone"};
    if (st.st_uid != ::geteuid()) return Error{shown + " belongs to another user; left alone"};
    if (st.st_size > kMaxFileSize) return Error{shown + " is too large for a kioslaverc; left alone"};
    return Target{path, true, static_cast<FileMode>(st.st_mode & 0777), st.st_size};
}

Result<std::string> readText(const Target& target) {
    if (!target.exists) return std::string();
    auto text = readWholeFile(target.path);
    if (!text) return text;
    if (text->size() > static_cast<size_t>(kMaxFileSize))
        return Error{target.path.string() + " is too large for a kioslaverc; left alone"};
    if (text->find('\0') != std::string::npos) return Error{target.path.string() + " holds binary data; left alone"};
    return text;
}

// Running KDE programs read kioslaverc again on this signal; without a session bus nobody runs
// to be told.
void announceChange() {
    (void)emitSessionSignal("/KIO/Scheduler", "org.kde.KIO.Scheduler", "reparseSlaveConfiguration", "");
}

std::string kdeProxyValue(const char* scheme, const ProxyEndpoint& endpoint) {
    return std::string(scheme) + "://" + endpoint.host + " " + std::to_string(endpoint.port);
}

}  // namespace

std::string kdeNoProxyFor(const std::vector<std::string>& bypass) {
    std::vector<std::string> hosts;
    for (const auto& entry : bypass) {
        if (entry.empty() || entry == "<local>") continue;
        // Only the asterisk is dropped, so the dot stays. Repeats are looked for after this step,
        // so "*.local" and ".local" in the list yield a single ".local".
        std::string host = entry.rfind("*.", 0) == 0 ? entry.substr(1) : entry;
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
    }
    std::string joined;
    for (const auto& h : hosts) joined += (joined.empty() ? "" : ",") + h;
    return joined;
}

KdeProxySettings::KdeProxySettings(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path KdeProxySettings::defaultFile() {
    // An empty value fails the test for a leading slash too, so it falls through to the home
    // directory.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return std::filesystem::path(config) / "kioslaverc";
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    }
    return std::filesystem::path(home) / ".config" / "kioslaverc";
}

namespace {

// Writes `entries` into the file behind `file`; false in `changed` when it already held them.
Status writeProxyEntries(const std::filesystem::path& file,
                         const std::vector<std::pair<std::string, std::string>>& entries, bool& changed) {
    // Set before the early returns, so a failed or needless write leaves it false and the caller
    // sends no signal. This function does not lock: the methods that call it already hold mutex_,
    // which cannot be taken twice.
    changed = false;
    auto target = locate(file);
    if (!target) return target.status();
    auto text = readText(*target);
    if (!text) return text.status();
    // A lock set with [$i] on the file, the group or one of the entries is an error here, and
    // nothing has been written by then.
    auto edited = kconfig::writeEntries(*text, kGroup, entries);
    if (!edited) return Error{file.string() + ": " + edited.error()};
    // When the text comes out identical, the file is not replaced.
    if (*edited == *text) return {};
    if (!target->exists) {
        std::error_code ec;
        std::filesystem::create_directories(target->path.parent_path(), ec);
        if (ec) return Error{"cannot create " + target->path.parent_path().string() + ": " + ec.message()};
    }
    if (Status s = replaceFileAtomically(target->path, *edited, target->mode); !s) return s;
    changed = true;
    return {};
}

}  // namespace

Status KdeProxySettings::set(const std::string& address, const std::vector<std::string>& bypass) {
    auto endpoint = parseProxyAddress(address);
    if (!endpoint) return Error{"not a proxy address: " + address};
    const std::string http = kdeProxyValue("http", *endpoint);
    std::lock_guard lock(mutex_);
    bool changed = false;
    // The whole file is replaced in one rename: a reader sees all of these entries or none.
    Status s = writeProxyEntries(file_,
                                 {{"httpProxy", http},
                                  {"httpsProxy", http},
                                  {"socksProxy", kdeProxyValue("socks", *endpoint)},
                                  {"NoProxyFor", kdeNoProxyFor(bypass)},
                                  {"ReversedException", "false"},
                                  {"ProxyType", "1"}},
                                 changed);
    // The signal goes out after the file is in place, since programs read it again on hearing it.
    // Its result is ignored: the settings are stored by then, and set reports on the file alone.
    if (s && changed) announceChange();
    return s;
}

Status KdeProxySettings::clear() {
    std::lock_guard lock(mutex_);
    auto target = locate(file_);
    if (!target) return target.status();
    auto text = readText(*target);
    if (!text) return text.status();
    auto type = kconfig::readEntry(*text, kGroup, "ProxyType");
    // Returning here keeps clear from creating a file or adding an entry just to say there is no
    // proxy. It also lets a locked ProxyType that is already 0 succeed, where writeEntries would
    // report the lock.
    if (!type || *type == "0") return {};
    bool changed = false;
    Status s = writeProxyEntries(file_, {{"ProxyType", "0"}}, changed);
    if (s && changed) announceChange();
    return s;
}

Result<bool> KdeProxySettings::pointsAt(const std::string& address) {
    auto endpoint = parseProxyAddress(address);
    if (!endpoint) return Error{"not a proxy address: " + address};
    std::lock_guard lock(mutex_);
    auto target = locate(file_);
    if (!target) return Error{target.error()};
    auto text = readText(*target);
    if (!text) return Error{text.error()};
    // A missing file, group or entry gives an empty optional, which differs from "1", so the
    // answer is false rather than an error.
    if (kconfig::readEntry(*text, kGroup, "ProxyType") != "1") return false;
    // One match is enough. Values are compared as parsed endpoints, not as text, and httpsProxy is
    // not looked at.
    for (const char* key : {"socksProxy", "httpProxy"})
        if (auto value = kconfig::readEntry(*text, kGroup, key); value && parseProxyValue(*value) == endpoint)
            return true;
    return false;
}

namespace {
constexpr const char* kProxyKeys[] = {"httpProxy",  "httpsProxy",        "socksProxy",
                                      "NoProxyFor", "ReversedException", "ProxyType"};
}  // namespace

Result<std::string> KdeProxySettings::capture(const std::string&) {
    std::lock_guard lock(mutex_);
    auto target = locate(file_);
    if (!target) return Error{target.error()};
    auto text = readText(*target);
    if (!text) return Error{text.error()};
    JsonMap out = JsonMap::object();
    for (const char* key : kProxyKeys) {
        auto value = kconfig::readEntry(*text, kGroup, key);
        out[key] = value ? *value : std::string();
    }
    return toJson(out);
}

Status KdeProxySettings::restore(const std::string& captured) {
    auto saved = readJson(captured);
    if (!saved || !saved->is_object()) return Error{"the saved proxy settings cannot be read"};
    std::vector<std::pair<std::string, std::string>> entries;
    for (const char* key : kProxyKeys) {
        const JsonMap value = (*saved)[key];
        entries.emplace_back(key, value.is_string() ? value.get<std::string>() : std::string());
    }
    // KDE programs take a missing ProxyType as no proxy.
    if (entries.back().second.empty()) entries.back().second = "0";
    std::lock_guard lock(mutex_);
    bool changed = false;
    Status s = writeProxyEntries(file_, entries, changed);
    if (s && changed) announceChange();
    return s;
}

}  // namespace velmo
