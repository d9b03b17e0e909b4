// The JSON file that stands in for the per-user registry on POSIX.

#include "platform/registry_settings.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

#include "common/files.h"
#include "common/json.h"

namespace velmo {
namespace {

// Keeps no registry contents in memory: each call parses the file again, so it sees what other
// processes wrote before it. Setters and deleteValue() go through update(), the typed readers
// through read() and lookup().
class RegistryFile final : public UserRegistry {
public:
    explicit RegistryFile(std::filesystem::path file) : file_(std::move(file)) {}

    Status setString(const std::string& key, const std::string& name, const std::string& value) override {
        // Indexing creates the key's object when it is missing, so a first write needs no separate
        // step to create the key.
        return update([&](JsonMap& reg) { reg[key][name] = value; });
    }

    Status setDword(const std::string& key, const std::string& name, std::uint32_t value) override {
        return update([&](JsonMap& reg) { reg[key][name] = value; });
    }

    Status deleteValue(const std::string& key, const std::string& name) override {
        return update([&](JsonMap& reg) {
            // Checked first because reg[key] would itself insert an entry for a missing key.
            if (reg.contains(key) && reg[key].is_object()) reg[key].erase(name);
        });
    }

    Result<std::optional<std::string>> readString(const std::string& key, const std::string& name) override {
        auto reg = read();
        if (!reg) return Error{reg.error()};
        const JsonMap* v = lookup(*reg, key, name);
        if (!v) return std::optional<std::string>{};
        if (!v->is_string()) return Error{"registry value " + name + " is not a string"};
        return std::optional<std::string>{v->get<std::string>()};
    }

    Result<std::optional<std::uint32_t>> readDword(const std::string& key, const std::string& name) override {
        auto reg = read();
        if (!reg) return Error{reg.error()};
        const JsonMap* v = lookup(*reg, key, name);
        if (!v) return std::optional<std::uint32_t>{};
        // Only a non-negative integer passes: a string "1" or a -1 in the file is an error, not a
        // missing value.
        if (!v->is_number_unsigned()) return Error{"registry value " + name + " is not a number"};
        return std::optional<std::uint32_t>{v->get<std::uint32_t>()};
    }

    // Nobody reads the stand-in's settings while running.
    void notifySettingsChanged() override {}

private:
    // The result points into `reg`, so the caller must keep that map alive while using it. A key
    // whose entry is not an object counts as missing.
    static const JsonMap* lookup(const JsonMap& reg, const std::string& key, const std::string& name) {
        auto k = reg.find(key);
        if (k == reg.end() || !k->is_object()) return nullptr;
        auto v = k->find(name);
        return v == k->end() ? nullptr : &*v;
    }

    // Takes only this process's mutex, not the lock file, so a read does not wait for a writer in
    // another process.
    Result<JsonMap> read() {
        std::lock_guard lock(lock_);
        return readLocked();
    }

    // The caller must hold lock_. update() calls this and not read(), because locking the same
    // std::mutex twice on one thread is not allowed.
    Result<JsonMap> readLocked() {
        std::error_code ec;
        if (!std::filesystem::exists(file_, ec)) return JsonMap::object();
        auto text = readFile(file_);
        if (!text) return Error{text.error()};
        // An empty file counts as an empty registry, like a missing one. Other text that is not a
        // JSON object is an error, which stops update() before it would write over it.
        if (text->empty()) return JsonMap::object();
        auto reg = readJson(*text);
        if (!reg || !reg->is_object()) return Error{"registry file " + file_.string() + " is damaged"};
        return *reg;
    }

    template <class Change>
    Status update(Change&& change) {
        std::lock_guard lock(lock_);
        // Other processes share the file: hold a lock file beside it for the read-change-write.
        std::error_code ec;
        if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), ec);
        // The lock needs a file of its own because each write replaces file_: a lock on the
        // replaced file would not hold off a process that opens the new one. For "reg.json" this
        // is "reg.json.lock".
        std::filesystem::path lockPath = file_;
        lockPath += ".lock";
        int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return Error{"registry: " + std::string(std::strerror(errno))};
        ::flock(fd, LOCK_EX);
        Status result;
        auto reg = readLocked();
        if (!reg) {
            result = Error{reg.error()};
        } else {
            change(*reg);
            result = writeFileAtomic(file_, toJsonIndented(JsonRecord(*reg)), 0600);
        }
        ::close(fd);
        return result;
    }

    std::filesystem::path file_;
    std::mutex lock_;  // one read-change-write of this process at a time
};

}  // namespace

// Touches no file yet: the directory and the lock file are created by the first change.
std::unique_ptr<UserRegistry> makeRegistryFile(std::filesystem::path file) {
    return std::make_unique<RegistryFile>(std::move(file));
}

}  // namespace velmo
