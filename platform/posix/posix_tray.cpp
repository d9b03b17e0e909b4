// The tray on POSIX: the StatusNotifierItem of the desktop session (platform/linux/sni_tray),
// or, with VELMO_TRAY_DIR set, the test hook below: a headless tray loop without an icon.
//
// The loop owns the thread that runs it and waits in poll() for two things: a byte on its wake
// pipe (quit) and, with the test hook on, lines on the "clicks" FIFO. The FIFO is opened for
// reading and writing, so it never reports end-of-file when a writer goes away and opening it
// never blocks.

#include "platform/tray.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "platform/ico_summary.h"
#include "platform/linux/sni_tray.h"

namespace velmo {
namespace {

constexpr size_t kMaxQueuedClicks = 64;  // a flood of clicks beyond this is dropped
constexpr size_t kMaxClickLine = 1024;   // a longer line is not an item title: dropped

struct MenuItem {
    std::string title;
    std::string tooltip;
};

class PosixTray final : public Tray {
public:
    explicit PosixTray(TrayOptions options) : options_(std::move(options)) {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    }

    ~PosixTray() override {
        for (int fd : wake_)
            if (fd >= 0) ::close(fd);
    }

    void run(const std::function<void()>& onReady, const std::function<void()>& onExit) override {
        const int fifo = openClickFifo();
        publish();
        if (onReady) onReady();
        {
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        publish();
        loop(fifo);
        if (fifo >= 0) ::close(fifo);
        {
            std::lock_guard lock(mutex_);
            ready_ = false;
        }
        publish();
        if (onExit) onExit();
    }

    void quit() override {
        quitAsked_.store(true);
        if (wake_[1] >= 0) {
            char b = 1;
            (void)!::write(wake_[1], &b, 1);
        }
    }

    void setIcon(std::string_view icoBytes) override {
        {
            std::lock_guard lock(mutex_);
            icon_ = describeIcon(icoBytes);
        }
        publish();
    }

    void setTooltip(const std::string& text) override {
        {
            std::lock_guard lock(mutex_);
            tooltip_ = text;
        }
        publish();
    }

    int addMenuItem(const std::string& title, const std::string& tooltip) override {
        int id = 0;
        {
            std::lock_guard lock(mutex_);
            id = static_cast<int>(items_.size());
            items_.push_back({title, tooltip});
        }
        publish();
        return id;
    }

    std::optional<int> waitClick(std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        if (!clicked_.wait(lock, stop, [this] { return !clicks_.empty(); })) return std::nullopt;
        int id = clicks_.front();
        clicks_.pop_front();
        return id;
    }

private:
    int openClickFifo() {
        if (options_.controlDir.empty()) return -1;
        std::error_code ec;
        std::filesystem::create_directories(options_.controlDir, ec);
        const auto path = options_.controlDir / "clicks";
        if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) return -1;
        return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }

    void loop(int fifo) {
        std::string pending;
        bool dropping = false;  // inside an overlong line: skip to its end
        while (!quitAsked_.load()) {
            pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fifo, POLLIN, 0}};
            const int n = ::poll(fds, fifo >= 0 ? 2 : 1, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (wake_[0] < 0) return;  // no wake pipe: nothing can end the loop but quit()
                continue;
            }
            if (fds[0].revents) break;
            if (fifo < 0 || !(fds[1].revents & POLLIN)) continue;
            char buf[512];
            const ssize_t got = ::read(fifo, buf, sizeof buf);
            if (got <= 0) continue;
            for (ssize_t i = 0; i < got; ++i) {
                if (buf[i] == '\n') {
                    if (!dropping) click(pending);
                    pending.clear();
                    dropping = false;
                } else if (!dropping) {
                    pending.push_back(buf[i]);
                    if (pending.size() > kMaxClickLine) {
                        pending.clear();
                        dropping = true;
                    }
                }
            }
        }
    }

    void click(std::string title) {
        if (!title.empty() && title.back() == '\r') title.pop_back();
        {
            std::lock_guard lock(mutex_);
            int id = -1;
            for (size_t i = 0; i < items_.size(); ++i)
                if (items_[i].title == title) id = static_cast<int>(i);
            if (id < 0 || clicks_.size() >= kMaxQueuedClicks) return;
            clicks_.push_back(id);
        }
        clicked_.notify_all();
    }

    // Writes the hook's view of the tray, when the hook is on.
    void publish() {
        if (options_.controlDir.empty()) return;
        std::lock_guard write(publishMutex_);
        JsonRecord view = JsonRecord::object();
        {
            std::lock_guard lock(mutex_);
            view["ready"] = ready_;
            view["icon"] = icon_;
            view["tooltip"] = tooltip_;
            JsonRecord items = JsonRecord::array();
            for (const auto& item : items_) items.push_back({{"title", item.title}, {"tooltip", item.tooltip}});
            view["items"] = items;
        }
        std::error_code ec;
        std::filesystem::create_directories(options_.controlDir, ec);
        (void)writeFileAtomic(options_.controlDir / "tray.json", toJson(view), 0600);
    }

    const TrayOptions options_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> quitAsked_{false};

    std::mutex mutex_;  // guards the fields below
    std::condition_variable_any clicked_;
    bool ready_ = false;
    JsonRecord icon_ = nullptr;
    std::string tooltip_;
    std::vector<MenuItem> items_;
    std::deque<int> clicks_;

    std::mutex publishMutex_;  // one writer of tray.json at a time, so the last state wins
};

}  // namespace

TrayOptions TrayOptions::fromEnvironment() {
    TrayOptions o;
    if (const char* v = std::getenv("VELMO_TRAY_DIR"); v && *v) o.controlDir = v;
    return o;
}

std::unique_ptr<Tray> makeTray(TrayOptions options) {
    if (!options.controlDir.empty()) return std::make_unique<PosixTray>(std::move(options));
    // Without a session bus or a watcher on it this is a headless loop too, until one appears.
    return makeSniTray();
}

}  // namespace velmo
