// The tray icon over libayatana-appindicator3, loaded at run time by name. Main thread only.
#pragma once

#include "core/result.hpp"
#include "desktop/state/shell.hpp"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vornatil {

class Tray {
  public:
    using ItemHandler = std::function<void(const std::string& id)>;

    // items: (id, text) in menu order. The menu opens from the icon; a middle click opens the
    // first item.
    static Result<std::unique_ptr<Tray>>
    create(std::string id, const std::vector<std::pair<std::string, std::string>>& items,
           ItemHandler on_item);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Tray hosts cache icons by file name, so every new picture gets a file of its own.
    Result<void> set_image(const TrayImage& image);
    Result<void> set_tooltip(std::string_view text);

    struct Impl;

  private:
    explicit Tray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The private folder for icon files: $XDG_RUNTIME_DIR/vornatil, else the temporary folder's
// vornatil-<uid>; mode 0700 and owned by us, or it is refused.
Result<std::string> tray_icon_folder();

} // namespace vornatil
