// The tray menu, exported on the session bus through libdbusmenu-glib; tray hosts open it on a
// right click themselves. Main thread only.
#pragma once

#include "core/result.hpp"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vornatil {

class TrayMenu {
  public:
    using ItemHandler = std::function<void(const std::string& id)>;

    // items: (id, text) in menu order, all plain and enabled. Exported at `object_path`.
    static Result<std::unique_ptr<TrayMenu>>
    create(const char* object_path, const std::vector<std::pair<std::string, std::string>>& items,
           ItemHandler on_item);
    ~TrayMenu();
    TrayMenu(const TrayMenu&) = delete;
    TrayMenu& operator=(const TrayMenu&) = delete;

    struct Impl;

  private:
    explicit TrayMenu(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace vornatil
