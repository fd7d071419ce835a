#include "desktop/shell/window_drag.hpp"

#include <utility>

namespace vornatil {

namespace {

constexpr guint move_watch_ms = 40;
// After the release the manager hands the focus back; a window still without it then has lost
// it for real (the user moved on while dragging).
constexpr int settle_ticks = 5;

} // namespace

WindowDrag::WindowDrag(GtkWindow* window, std::function<void()> focus_lost)
    : window_(window), focus_lost_(std::move(focus_lost)) {}

WindowDrag::~WindowDrag() {
    if (move_watch_) g_source_remove(move_watch_);
}

void WindowDrag::pressed(const GdkEventButton& event) {
    press_button_ = event.button;
    press_x_ = static_cast<gint>(event.x_root);
    press_y_ = static_cast<gint>(event.y_root);
    press_time_ = event.time;
}

void WindowDrag::released(const GdkEventButton& event) {
    if (event.button == press_button_) press_button_ = 0;
}

bool WindowDrag::button_held() const {
    if (press_button_ == 0 || press_button_ > 5) return false;
    GtkWidget* widget = GTK_WIDGET(window_);
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (!gdk_window) return false;
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
    return (mask & (GDK_BUTTON1_MASK << (press_button_ - 1))) != 0;
}

void WindowDrag::begin_move() {
    // The page asks after its press; a button released meanwhile would leave the manager moving
    // the window with no button held, following the pointer until the next click.
    if (!button_held()) return;
    moving_ = true;
    ticks_since_release_ = 0;
    if (move_watch_ == 0) move_watch_ = g_timeout_add(move_watch_ms, watch_move, this);
    gtk_window_begin_move_drag(window_, static_cast<gint>(press_button_), press_x_, press_y_,
                               press_time_);
}

gboolean WindowDrag::watch_move(gpointer data) noexcept {
    auto* drag = static_cast<WindowDrag*>(data);
    try {
        if (drag->moving_) {
            if (drag->button_held()) return G_SOURCE_CONTINUE;
            drag->moving_ = false;
        }
        if (drag->focus_lost_in_move_ && ++drag->ticks_since_release_ < settle_ticks)
            return G_SOURCE_CONTINUE;
        drag->move_watch_ = 0;
        if (std::exchange(drag->focus_lost_in_move_, false) &&
            !gtk_window_has_toplevel_focus(drag->window_))
            drag->focus_lost_();
    } catch (...) {
        drag->move_watch_ = 0;
    }
    return G_SOURCE_REMOVE;
}

bool WindowDrag::holds_focus_change(bool focused) {
    if (!focused && moving_) {
        focus_lost_in_move_ = true; // decided when the move ends
        return true;
    }
    return focused && std::exchange(focus_lost_in_move_, false);
}

} // namespace vornatil
