#pragma once
// What the Linux tray shows and what was clicked: the icon's images, the tooltip, the menu
// items and the queue of clicks. Set from any thread; read by the D-Bus objects on the tray's
// thread.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/linux/ico_pixmaps.h"

namespace velmo {

struct SniMenuItem {
    std::string title;
    std::string tooltip;
};

class SniState {
public:
    using Pixmaps = std::shared_ptr<const std::vector<IconPixmap>>;

    void setIcon(std::vector<IconPixmap> pixmaps);
    Pixmaps icon() const;

    void setTooltip(std::string text);
    std::string tooltip() const;

    // Adds an item at the end; returns its id (0, 1, ...).
    int addItem(SniMenuItem item);
    std::vector<SniMenuItem> items() const;
    // Grows by one with each item added.
    unsigned revision() const;

    // Queues a click on item `id`; false (and nothing queued) when there is no such item or
    // too many clicks wait already.
    bool click(int id);
    // The next queued click; nullopt once `stop` is requested.
    std::optional<int> waitClick(std::stop_token stop);

private:
    mutable std::mutex mutex_;  // guards the fields below
    std::condition_variable_any clicked_;
    Pixmaps icon_ = std::make_shared<const std::vector<IconPixmap>>();
    std::string tooltip_;
    std::vector<SniMenuItem> items_;
    std::deque<int> clicks_;
};

}  // namespace velmo
