/*
 * Guards the tray's icon, tooltip, menu items and click queue with one mutex, so writers and
 * readers may run on different threads. Readers get copies, or for the icon a shared pointer to an
 * unchanging list, so nothing they hold changes under them. click() queues an id and wakes the
 * threads blocked in waitClick(), which hands ids out in the order they came.
 */
#include "platform/linux/sni_state.h"

namespace velmo {
namespace {
constexpr size_t kMaxPendingClicks = 64;  // a flood of clicks beyond this is dropped
}

void SniState::setIcon(std::vector<IconPixmap> pixmaps) {
    auto shared = std::make_shared<const std::vector<IconPixmap>>(std::move(pixmaps));
    std::lock_guard lock(mutex_);
    icon_ = std::move(shared);
}

SniState::Pixmaps SniState::icon() const {
    std::lock_guard lock(mutex_);
    return icon_;
}

void SniState::setTooltip(std::string text) {
    std::lock_guard lock(mutex_);
    tooltip_ = std::move(text);
}

std::string SniState::tooltip() const {
    std::lock_guard lock(mutex_);
    return tooltip_;
}

int SniState::addItem(SniMenuItem item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    return static_cast<int>(items_.size()) - 1;
}

std::vector<SniMenuItem> SniState::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

unsigned SniState::revision() const {
    std::lock_guard lock(mutex_);
    // Items are never removed, so the count alone can serve as the revision.
    return static_cast<unsigned>(items_.size());
}

bool SniState::click(int id) {
    {
        std::lock_guard lock(mutex_);
        if (id < 0 || static_cast<size_t>(id) >= items_.size() || clicks_.size() >= kMaxPendingClicks) return false;
        clicks_.push_back(id);
    }
    clicked_.notify_all();
    return true;
}

std::optional<int> SniState::waitClick(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // The wait ends with the predicate's value: a click already queued is still returned after a
    // stop request.
    if (!clicked_.wait(lock, stop, [this] { return !clicks_.empty(); })) return std::nullopt;
    const int id = clicks_.front();
    clicks_.pop_front();
    return id;
}

}  // namespace velmo
