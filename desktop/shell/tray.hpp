// The tray icon: our own StatusNotifierItem on the session bus, announced to every
// org.kde.StatusNotifierWatcher that appears, with the menu exported beside it. Main thread only.
#pragma once

#include "core/result.hpp"
#include "desktop/state/shell.hpp"
#include "desktop/state/windows.hpp"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vornatil {

class Tray {
  public:
    using ItemHandler = std::function<void(const std::string& id)>;
    using ClickHandler = std::function<void(const TrayEvent& event)>;

    // items: (id, text) in menu order. A host's activation (a released left click, at the
    // pointer's place on the screen, or at the host's point when the pointer cannot be read)
    // goes to `on_click`; the host opens the menu itself. Without a session bus or a tray host
    // the item simply stays unseen; a watcher that refuses for a passing reason is asked again.
    static Result<std::unique_ptr<Tray>>
    create(std::string id, const std::vector<std::pair<std::string, std::string>>& items,
           ItemHandler on_item, ClickHandler on_click);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    Result<void> set_image(const TrayImage& image);
    // Also the item's title, for hosts that show no tooltip.
    Result<void> set_tooltip(std::string_view text);

    struct Impl;

  private:
    explicit Tray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace vornatil
