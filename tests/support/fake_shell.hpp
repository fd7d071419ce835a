// A Shell without a display for the tests: windows and the tray are plain records, every call is
// recorded, and failures can be switched on per operation. Any thread.
#pragma once

#include "desktop/state/shell.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vornatil::test {

class FakeShell final : public Shell {
  public:
    struct Window {
        bool visible = false;
        bool focused = false;
        double scale = 1.0;
        std::optional<WindowPosition> position;
        PixelUnit unit = PixelUnit::physical;
        std::optional<WindowSpec> spec; // set for windows made through create_window
    };
    struct Event {
        std::string name;
        std::string payload;
    };
    struct Tray {
        std::vector<std::string> tooltips; // every tooltip set, in order
        std::vector<TrayImage> images;
    };
    // Operations whose failure a test can switch on.
    enum class Op {
        create,
        visible,
        show,
        hide,
        focus,
        scale,
        move,
        monitors,
        emit,
        tooltip,
        image
    };

    FakeShell();
    ~FakeShell() override; // stops and joins every spawned task

    // Set-up.
    void add_window(std::string label, bool visible = false);
    void remove_window(const std::string& label);
    void set_visible(const std::string& label, bool visible);
    void add_tray(std::string id);
    void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary);
    void set_failing(Op op, bool on = true);
    // Called by emit_event on the emitting thread, without the fake's lock, before recording;
    // lets a test hold a publish between its snapshot and its panel decision.
    void set_emit_hook(std::function<void(std::string_view name)> hook);

    // Recorded state.
    std::vector<Event> events() const;
    std::vector<Event> events_named(const std::string& name) const;
    std::optional<Window> window(const std::string& label) const;
    std::optional<Tray> tray(const std::string& id) const;
    std::vector<int> exit_requests() const;
    std::size_t spawned() const;
    // Blocks until an exit was requested or the timeout passed; the code, if any.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) const;
    // Runs every closure queued by run_on_main, on the calling thread.
    void drain_main();
    // Requests stop of and joins every spawned task.
    void join_tasks();

    bool has_window(std::string_view label) override;
    Result<void> create_window(const WindowSpec& spec) override;
    Result<bool> is_visible(std::string_view label) override;
    Result<void> show_window(std::string_view label) override;
    Result<void> hide_window(std::string_view label) override;
    Result<void> focus_window(std::string_view label) override;
    Result<double> scale_factor(std::string_view label) override;
    Result<void> move_window(std::string_view label, WindowPosition position,
                             PixelUnit unit) override;
    Result<std::optional<Monitor>> primary_monitor() override;
    Result<std::vector<Monitor>> monitors() override;
    Result<void> emit_event(std::string_view name, std::string payload_json) override;
    bool has_tray(std::string_view id) override;
    Result<void> set_tray_tooltip(std::string_view id, std::string_view text) override;
    Result<void> set_tray_image(std::string_view id, const TrayImage& image) override;
    void request_exit(int code) override;
    void run_on_main(std::function<void()> work) override;
    void spawn(std::function<void(std::stop_token)> task) override;

  private:
    bool failing(Op op) const { return failing_.contains(op); }
    Window* find(std::string_view label);

    mutable std::mutex mutex_;
    mutable std::condition_variable exit_cv_;
    std::map<std::string, Window, std::less<>> windows_;
    std::map<std::string, Tray, std::less<>> trays_;
    std::vector<Monitor> monitors_;
    std::optional<std::size_t> primary_;
    std::set<Op> failing_;
    std::function<void(std::string_view)> emit_hook_;
    std::vector<Event> events_;
    std::vector<int> exits_;
    std::vector<std::function<void()>> main_queue_;
    std::vector<std::jthread> tasks_;
    std::size_t spawned_ = 0;
};

} // namespace vornatil::test
