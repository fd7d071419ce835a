// Moving a window by a drag the page starts, and the focus changes the window manager's grab
// brings while it lasts. Main thread only.
#pragma once

#include <functional>
#include <gtk/gtk.h>

namespace vornatil {

// One window's drag state; it stays where it was made, since the move watch points to it.
class WindowDrag {
  public:
    // `focus_lost` is called when the window turns out to have lost the focus for real during a
    // move.
    WindowDrag(GtkWindow* window, std::function<void()> focus_lost);
    ~WindowDrag();
    WindowDrag(const WindowDrag&) = delete;
    WindowDrag& operator=(const WindowDrag&) = delete;

    // Button events on the page: the last press is what a drag started right after it needs.
    void pressed(const GdkEventButton& event);
    void released(const GdkEventButton& event);
    // The page asks for a move after its press.
    void begin_move();
    // True when a focus change is held until the move ends, the grab's and not the user's.
    bool holds_focus_change(bool focused);

  private:
    static gboolean watch_move(gpointer data) noexcept;
    bool button_held() const;

    GtkWindow* window_;
    std::function<void()> focus_lost_;
    guint press_button_ = 0;
    gint press_x_ = 0, press_y_ = 0;
    guint32 press_time_ = 0;
    // A move handed to the window manager: its pointer and keyboard grab takes the focus from
    // the window until the button is released, which is not the user leaving it.
    guint move_watch_ = 0;
    bool moving_ = false;
    bool focus_lost_in_move_ = false;
    int ticks_since_release_ = 0;
};

} // namespace vornatil
