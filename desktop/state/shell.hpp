// The one seam between the desktop code and the window system: windows, monitors, the pages'
// event, the tray, exit, the main thread and background tasks. The GTK implementation lives in
// desktop/shell/; tests use tests/support/fake_shell.hpp.
//
// Every method may be called from any thread. Window and tray operations are carried out on the
// main thread; called from another thread they block until the main thread has answered, and
// called on the main thread they run at once. Once the event loop has ended they fail (or answer
// "no such window / tray") without blocking. Never call them while holding the Engine lock.
#pragma once

#include "core/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vornatil {

// 32 x 32 pixels, 4 bytes each in the order R, G, B, A, rows top to bottom.
struct TrayImage {
    static constexpr unsigned width = 32;
    static constexpr unsigned height = 32;
    std::array<std::uint8_t, width * height * 4> rgba{};
};

// A monitor's rectangle in physical pixels and its scale factor.
struct Monitor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale_factor = 1.0;
};

enum class PixelUnit { physical, logical };

struct WindowPosition {
    double x = 0.0;
    double y = 0.0;
};

// A window made at run time (the mini panel); "main" comes from the configuration.
struct WindowSpec {
    std::string label; // also the web view's label
    std::string page;  // embedded page, e.g. "mini.html"
    std::string title;
    double width = 0.0; // logical pixels
    double height = 0.0;
    double min_width = 0.0;
    double min_height = 0.0;
    bool resizable = true;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
};

// An event payload's JSON text as literal runs and shared pieces, joined in order. A piece is a
// run of complete array elements that recurs unchanged from event to event under the same id
// (ids are never reused for other text), so a shell may hand a page only the pieces it lacks.
// A piece writes its text only where it is handed on: kept as text, a week of them would hold
// megabytes that only a fresh page ever reads. Immutable once shared, so any thread may write it.
struct EventPiece {
    std::uint64_t id = 0;
    explicit EventPiece(std::uint64_t piece_id) : id(piece_id) {}
    virtual ~EventPiece() = default;
    EventPiece(const EventPiece&) = delete;
    EventPiece& operator=(const EventPiece&) = delete;
    // Appends the text, the same at every call.
    virtual void append_json(std::string& out) const = 0;
    // At least the text's size, for buffers sized once.
    virtual std::size_t size_bound() const = 0;
};
struct EventText {
    using Part = std::variant<std::string, std::shared_ptr<const EventPiece>>;
    EventText() = default;
    // Plain text, one literal run.
    EventText(std::string text) { parts.emplace_back(std::move(text)); }
    explicit EventText(std::vector<Part> pieces) : parts(std::move(pieces)) {}
    std::vector<Part> parts;
    std::string joined() const;
    // Appends the joined text, its buffer grown once.
    void append_joined(std::string& out) const;
};

class Shell {
  public:
    virtual ~Shell() = default;

    // Windows. Blocking (main thread answers).
    virtual bool has_window(std::string_view label) = 0;
    // Creates the window hidden; fails when the label is taken.
    virtual Result<void> create_window(const WindowSpec& spec) = 0;
    virtual Result<bool> is_visible(std::string_view label) = 0;
    virtual Result<void> show_window(std::string_view label) = 0;
    virtual Result<void> hide_window(std::string_view label) = 0;
    virtual Result<void> focus_window(std::string_view label) = 0;
    virtual Result<double> scale_factor(std::string_view label) = 0;
    // Outer top-left corner.
    virtual Result<void> move_window(std::string_view label, WindowPosition position,
                                     PixelUnit unit) = 0;
    // Blocking. No primary monitor named by the desktop gives an empty optional.
    virtual Result<std::optional<Monitor>> primary_monitor() = 0;
    virtual Result<std::vector<Monitor>> monitors() = 0;

    // Pages. Never blocks: queued for the main thread and delivered to every page in call order.
    virtual Result<void> emit_event(std::string_view name, std::string payload_json) = 0;
    // The same, for a payload made of pieces; the default joins them.
    virtual Result<void> emit_event_text(std::string_view name, EventText payload) {
        return emit_event(name, payload.joined());
    }

    // Tray. Blocking (main thread answers).
    virtual bool has_tray(std::string_view id) = 0;
    virtual Result<void> set_tray_tooltip(std::string_view id, std::string_view text) = 0;
    virtual Result<void> set_tray_image(std::string_view id, const TrayImage& image) = 0;

    // Never blocks: ends the event loop, and the process exits with the code once it returns.
    // The first request wins.
    virtual void request_exit(int code) = 0;
    // Never blocks: runs the closure on the main thread later (at once is never guaranteed).
    // Closures still queued when the loop ends are dropped.
    virtual void run_on_main(std::function<void()> work) = 0;
    // Never blocks: starts the task on a background thread of its own. The shell owns it: at exit
    // it requests the token's stop and joins the task, so a task may use the shell it was given
    // for its whole run, and every wait inside a task must end promptly on that stop.
    virtual void spawn(std::function<void(std::stop_token)> task) = 0;
};

} // namespace vornatil
