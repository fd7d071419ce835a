/*
 * Shows the application's pages in GTK windows and joins them to it through ShellHandlers. A
 * page's message enters at on_script_message, is judged by decide_call, goes to the invoke handler
 * or to a window operation here, and is answered through PageReply. In the other direction, events
 * are posted to the main loop and dispatched to every window's page. The GTK state in Impl belongs
 * to the main thread; other threads reach it through call, which waits for the answer, or
 * post_to_main, which does not. run blocks until request_exit and then joins the tasks started by
 * spawn.
 */
#include "desktop/shell/gtk_shell.hpp"

#include "core/json/strict.hpp"
#include "core/json/writer.hpp"
#include "desktop/shell/embedded_pages.hpp"
#include "desktop/shell/page_events.hpp"
#include "desktop/shell/permissions.hpp"
#include "desktop/shell/tray.hpp"
#include "desktop/shell/webview_settings.hpp"
#include "desktop/shell/window_drag.hpp"
#include "desktop/shell/window_icon.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <future>
#include <gtk/gtk.h>
#include <list>
#include <utility>
#include <variant>
#include <webkit2/webkit2.h>

extern "C" {
// The bridge script that create injects into each page. It is passed to WebKit as a C string
// without a length, so the array must end in a zero byte.
extern const char vornatil_bridge_js[];
extern const unsigned vornatil_bridge_js_size;
}

namespace vornatil {

namespace {

// GTK signals take untyped function pointers; our handlers are captureless noexcept lambdas.
template <class F> GCallback callback(F handler) {
    // The unary plus turns the lambda into a plain function pointer and refuses to compile for one
    // with captures. The cast drops the signature, so the compiler cannot check the parameters
    // against the signal: they must match its documented callback.
    return reinterpret_cast<GCallback>(+handler);
}

struct GObjectDeleter {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};

// Takes over a string allocated by GLib: the caller must not use or free it afterwards. Null gives
// an empty string.
std::string owned_text(gchar* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

// Work posted to the main loop; the destroy notify owns the closure, so a dropped source frees it.
void post_to_main(std::function<void()> work) {
    // On the thread that owns the main context GLib calls the function at once, before this
    // returns; from another thread it is queued. Callers must therefore not rely on the work being
    // delayed, and must not hold a lock the work needs.
    auto* heap = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) noexcept -> gboolean {
            // The caller is C code in GLib, which an exception cannot unwind through; out of a
            // noexcept callback it would end the process. A failing piece of work is dropped and
            // the loop goes on.
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (...) {
            }
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) noexcept { delete static_cast<std::function<void()>*>(data); });
}

} // namespace

WindowSpec main_window_spec() {
    WindowSpec spec;
    spec.label = "main";
    spec.page = "index.html";
    spec.title = "Vornatil";
    spec.width = 448;
    spec.height = 660;
    spec.min_width = 360;
    spec.min_height = 480;
    // While this is false, create fixes the page at 448 by 660 and ignores the minimum size; 360
    // by 480 takes effect only once the window may be resized.
    spec.resizable = false;
    spec.decorations = false;
    spec.always_on_top = true;
    spec.skip_taskbar = true;
    return spec;
}

struct GtkShell::Impl {
    // The state of one window. Its address is handed to the signal handlers and to the focus timer
    // as their data, so it lives on the heap behind a unique_ptr and can be neither copied nor
    // moved.
    struct Window {
        std::string label;
        GtkWindow* window = nullptr; // owned by GTK's toplevel list
        WebKitWebView* view = nullptr;
        WebKitUserContentManager* content = nullptr;
        // Set while a <select> list of the page is open; focus_changed then keeps a loss of focus
        // from the application.
        bool option_menu_open = false;
        // In physical pixels. Empty until the first configure event, which therefore counts as a
        // move.
        std::optional<std::pair<gint, gint>> last_position;
        PageEvents page;
        std::unique_ptr<WindowDrag> drag; // made with the window
        guint focus_out_check = 0;        // a loss of focus waiting to be confirmed

        Window() = default;
        Window(const Window&) = delete;
        Window& operator=(const Window&) = delete;
        ~Window() {
            // The timer holds a bare pointer to this object; left running, it would call
            // confirm_focus_out on freed memory.
            if (focus_out_check != 0) g_source_remove(focus_out_check);
        }
    };

    ShellHandlers handlers;
    // Taken when Impl is constructed, so the shell must be constructed on the thread that runs
    // GTK.
    std::thread::id main_thread = std::this_thread::get_id();
    // Cleared once, when run leaves the main loop or the shell is destroyed, and never set again.
    // From then on call gives its fallback to other threads, and events, posted work and new tasks
    // are refused.
    std::atomic<bool> running{true};
    // -1 means that no exit was asked for yet; request_exit replaces it once.
    std::atomic<int> exit_code{-1};
    WebKitWebContext* context = nullptr;
    // The transparent comparison lets find look up a string_view without building a string.
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
    std::unique_ptr<Tray> tray;
    std::string tray_id;

    std::mutex tasks_mutex;
    struct Task {
        std::jthread thread;
        // Shared with the thread, which sets it as its last step. A true value means that a join
        // will hardly wait.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Task> tasks;

    bool on_main() const { return std::this_thread::get_id() == main_thread; }

    // Runs `work` on the main thread and waits for its answer; `fallback` once the loop is gone.
    template <class T> T call(std::function<T()> work, T fallback) {
        // Posting and then waiting from the main thread could block the very loop that has to
        // answer, so the work runs in place. An exception then reaches the caller, whereas one
        // thrown in posted work becomes the fallback.
        if (on_main()) return work();
        if (!running) return fallback;
        // Lives on the heap and belongs to the posted source: the destroy notify deletes it
        // whether the work ran or the source was dropped.
        struct Pending {
            std::function<T()> work;
            std::promise<T> answer;
            T fallback;
            bool done = false;
        };
        auto* pending = new Pending{std::move(work), {}, fallback};
        // Taken before posting, because the main thread may run the work and delete pending before
        // the next statement here.
        auto future = pending->answer.get_future();
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) noexcept -> gboolean {
                auto* p = static_cast<Pending*>(data);
                try {
                    p->answer.set_value(p->work());
                } catch (...) {
                    p->answer.set_value(p->fallback);
                }
                // Tells the destroy notify that the promise is already answered. Setting it a
                // second time would throw inside a noexcept callback and end the process.
                p->done = true;
                return G_SOURCE_REMOVE;
            },
            pending,
            [](gpointer data) noexcept {
                auto* p = static_cast<Pending*>(data);
                if (!p->done) p->answer.set_value(p->fallback); // dropped with the loop
                delete p;
            });
        // Blocks until the work ran or was dropped. This is why the callers below can capture
        // their own locals and arguments by reference.
        return future.get();
    }

    Window* find(std::string_view label) {
        // Null for an unknown label. Windows leave the map only in the destructor, so a pointer
        // found here stays good while the shell lives. Main thread only, since the map has no
        // lock.
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }

    Result<void> create(const WindowSpec& spec);
    void on_script_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply);
    void dispatch_event(std::string_view name, const std::string& payload_json);
    void focus_changed(Window& window, bool focused);
    // How long a loss of focus must last before it counts.
    static constexpr guint focus_out_delay_ms = 50;
    static gboolean confirm_focus_out(gpointer data) noexcept;
};

namespace {

std::string ok_envelope(EventText value) {
    std::string envelope;
    // A single text is moved out and the prefix put in front of it, so no second copy of a large
    // reply is built from parts: null becomes {"ok":true,"value":null}. The value must already be
    // JSON, as it is not escaped here.
    if (value.parts.size() == 1 && std::holds_alternative<std::string>(value.parts[0])) {
        envelope = std::move(std::get<std::string>(value.parts[0]));
        envelope.insert(0, "{\"ok\":true,\"value\":");
    } else {
        // Pieces write their text straight into the reply.
        envelope = "{\"ok\":true,\"value\":";
        value.append_joined(envelope);
    }
    envelope += '}';
    return envelope;
}

// Replies to a page call exactly once, on the main thread, whatever thread answers.
class PageReply {
  public:
    // Takes references of its own to the reply and the script context, since both must outlive the
    // signal handler when a task answers later. The document number is that of the page which made
    // the call, for comparison when the answer is sent.
    PageReply(WebKitScriptMessageReply* reply, JSCContext* context, GtkShell::Impl* impl,
              std::string label, std::uint64_t document)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(static_cast<JSCContext*>(g_object_ref(context))), impl_(impl),
          label_(std::move(label)), document_(document) {}
    // Runs when the last copy of the callback is gone. If nobody answered, the page gets this
    // failure instead of waiting without end; after an answer it does nothing.
    ~PageReply() { finish(fail("Команда не ответила.")); }
    PageReply(const PageReply&) = delete;
    PageReply& operator=(const PageReply&) = delete;

    void finish(Result<EventText> result) {
        // Both pointers are taken out first, so a second finish, or the destructor after the
        // first, finds null and returns. The posted work then owns both references and releases
        // them on the main thread. It captures copies of the other members because this object may
        // be gone before it runs.
        WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
        JSCContext* context = std::exchange(context_, nullptr);
        if (!reply) return;
        post_to_main([reply, context, impl = impl_, label = label_, document = document_,
                      result = std::move(result)]() mutable {
            // As text, parsed by the page: a reply of megabytes parsed here would first be built
            // as a value in this process and then be copied over to the page's.
            const std::string text = envelope(std::move(result), impl, label, document);
            JSCValue* value = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

  private:
    // On the main thread, where the pieces each page holds are known. The value is wrapped where
    // it lies: a state reply is megabytes. One made of pieces goes as events do, so the page and
    // its next event share them instead of each carrying them all; a reply meant for a document
    // since replaced goes whole.
    static std::string envelope(Result<EventText> result, GtkShell::Impl* impl,
                                const std::string& label, std::uint64_t document) {
        // A failure travels as an ordinary reply with ok false, not as a WebKit error, so the page
        // tells the two apart by that field alone.
        if (!result) {
            std::string text = "{\"ok\":false,\"error\":";
            json::append_string(text, result.error());
            text += "}";
            return text;
        }
        // The window stays null, and the reply goes whole, when there is only one part, when the
        // text itself contains a mark, or when the window is unknown. Pieces are used only if the
        // page still shows the document that asked, because only that document holds the pieces
        // counted for it.
        GtkShell::Impl::Window* window = nullptr;
        if (result->parts.size() > 1 && !holds_mark(*result)) window = impl->find(label);
        if (!window || window->page.document != document) return ok_envelope(std::move(*result));
        std::string text = "{\"ok\":true,\"pieced\":[";
        append_pieced(text, window->page, *result);
        text += "]}";
        return text;
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    GtkShell::Impl* impl_;
    std::string label_;
    std::uint64_t document_;
};

bool is_local_uri(const char* uri) {
    return uri && std::string_view(uri).starts_with(std::string(page_origin) + "/");
}

} // namespace

void GtkShell::Impl::on_script_message(Window& window, JSCValue* value,
                                       WebKitScriptMessageReply* webkit_reply) {
    // Shared, because the invoke handler may keep its callback and answer from another thread long
    // after this function has returned. Made before the message is read, so that a malformed one
    // can be answered too.
    auto reply = std::make_shared<PageReply>(webkit_reply, jsc_value_get_context(value), this,
                                             window.label, window.page.document);
    const std::string text = owned_text(jsc_value_to_json(value, 0));
    const auto message = json::parse_strict(text);
    // The tests stand in this order because each relies on the one before: contains and the
    // subscript need an object, and get<std::string> would throw for a command of another type.
    if (!message || !message->is_object() || !message->contains("command") ||
        !(*message)["command"].is_string()) {
        reply->finish(fail("Некорректный вызов команды."));
        return;
    }
    const std::string command = (*message)["command"].get<std::string>();
    const nlohmann::json arguments =
        message->contains("args") ? (*message)["args"] : nlohmann::json::object();
    // The origin comes from the web view itself, never from the message.
    const bool local = is_local_uri(webkit_web_view_get_uri(window.view));
    // Decides from the command, the window's label and the page's origin together, so the same
    // command may be open to one window and refused to another. Nothing has been carried out up to
    // here.
    const CallDecision decision = decide_call(command, window.label, local);
    switch (decision.route) {
    case CallRoute::refused:
        reply->finish(fail(decision.error));
        return;
    case CallRoute::application: {
        // False from the handler means that it took no action and sent no reply, so the answer is
        // given below. After true the handler owes the reply, now or later, through the shared
        // pointer captured in the callback.
        const bool handled =
            handlers.invoke && handlers.invoke(command, arguments, [reply](Result<EventText> r) {
                reply->finish(std::move(r));
            });
        if (!handled) reply->finish(fail("Команда " + command + " не найдена."));
        return;
    }
    case CallRoute::shell:
        break;
    }
    if (command == "plugin:window|hide") {
        gtk_widget_hide(GTK_WIDGET(window.window));
    } else if (command == "plugin:window|start_dragging") {
        if (window.drag) window.drag->begin_move();
    } else if (command == "plugin:window|toggle_maximize") {
        // A window of fixed size, such as "main", is left as it is; the page still gets a
        // successful reply.
        if (gtk_window_get_resizable(window.window)) {
            if (gtk_window_is_maximized(window.window))
                gtk_window_unmaximize(window.window);
            else
                gtk_window_maximize(window.window);
        }
    }
    // The window commands have no result, so the page receives a JSON null once the operation has
    // been requested. GTK and the window manager may complete it later.
    reply->finish(std::string("null"));
}

void GtkShell::Impl::focus_changed(Window& w, bool focused) {
    // The page hears of every change passed to this function. The application is not told of a
    // loss while a <select> list is open, since the focus has only gone to the window's own list;
    // a gain is passed on in either case.
    dispatch_event_to(w.page, "vornatil://focus-changed", focused ? "true" : "false");
    if (!focused && w.option_menu_open) return;
    if (handlers.window_event)
        handlers.window_event(w.label,
                              {.kind = WindowEventKind::focus_changed, .focused = focused});
}

gboolean GtkShell::Impl::confirm_focus_out(gpointer data) noexcept {
    auto* w = static_cast<Window*>(data);
    // Cleared before anything else, because the source ends with this call. A stale id would later
    // be handed to g_source_remove by the next focus-in or by the destructor.
    w->focus_out_check = 0;
    try {
        auto* shell = static_cast<Impl*>(g_object_get_data(G_OBJECT(w->view), "impl"));
        // Asks GTK again instead of trusting the event that started the timer: if the window has
        // the focus after the delay, nothing is reported.
        if (!gtk_window_has_toplevel_focus(w->window)) shell->focus_changed(*w, false);
    } catch (...) {
    }
    return G_SOURCE_REMOVE;
}

void GtkShell::Impl::dispatch_event(std::string_view name, const std::string& payload_json) {
    for (auto& [label, window] : windows)
        dispatch_event_to(window->page, name, payload_json);
}

Result<void> GtkShell::Impl::create(const WindowSpec& spec) {
    // Tested before any widget is made: emplace would keep the old entry and destroy the new
    // Window while its signal handlers still pointed at it.
    if (find(spec.label)) return fail("Окно уже существует.");
    auto window = std::make_unique<Window>();
    window->label = spec.label;
    // The plain pointer serves as signal data. It stays valid when the unique_ptr is moved into
    // the map at the end, as only the ownership moves.
    Window* w = window.get();

    window->content = webkit_user_content_manager_new();
    // Injected at document start, so the bridge is there before the page's own scripts run, and
    // only into the top frame. It has to be in the content manager before the page is loaded
    // below.
    WebKitUserScript* script =
        webkit_user_script_new(vornatil_bridge_js, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(window->content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(window->content,
                                                                           "vornatil", nullptr);
    // The part after the double colon selects the handler registered above as "vornatil", so the
    // two names must stay equal. TRUE tells WebKit that the reply is taken care of, even if it is
    // sent later.
    g_signal_connect_data(
        window->content, "script-message-with-reply-received::vornatil",
        callback([](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) noexcept -> gboolean {
            auto* w = static_cast<Window*>(data);
            try {
                auto* shell = static_cast<Impl*>(g_object_get_data(G_OBJECT(w->view), "impl"));
                shell->on_script_message(*w, value, reply);
            } catch (...) {
                webkit_script_message_reply_return_error_message(reply, "Внутренняя ошибка.");
            }
            return TRUE;
        }),
        w, nullptr, G_CONNECT_DEFAULT);

    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                "user-content-manager", window->content, nullptr));
    // The signal handlers receive only the Window as data and fetch Impl from the view under this
    // key. It must therefore be set before the page is loaded and before the window can emit
    // events.
    g_object_set_data(G_OBJECT(window->view), "impl", this);
    window->page.view = window->view;
    apply_view_settings(window->view);

    // Only our own scheme may be shown; new windows are never opened.
    g_signal_connect(window->view, "decide-policy",
                     callback([](WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) noexcept -> gboolean {
                         // A link or script that asks for a new window is refused whatever its
                         // address, even one of our own pages.
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                             webkit_policy_decision_ignore(decision);
                             return TRUE;
                         }
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                             auto* action = webkit_navigation_policy_decision_get_navigation_action(
                                 WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                             const char* uri = webkit_uri_request_get_uri(
                                 webkit_navigation_action_get_request(action));
                             if (!is_local_uri(uri)) {
                                 webkit_policy_decision_ignore(decision);
                                 return TRUE;
                             }
                         }
                         // Leaves the rest to WebKit's default decision: navigation to our own
                         // pages, and decisions about responses.
                         return FALSE;
                     }),
                     nullptr);
    // A new document has a bridge of its own, without pieces.
    g_signal_connect(window->view, "load-changed",
                     callback([](WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
                         if (event == WEBKIT_LOAD_COMMITTED)
                             document_committed(static_cast<Window*>(data)->page);
                     }),
                     w);
    g_signal_connect(window->view, "create",
                     callback([](WebKitWebView*, WebKitNavigationAction*,
                                 gpointer) noexcept -> GtkWidget* { return nullptr; }),
                     nullptr);
    g_signal_connect(window->view, "context-menu",
                     callback([](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                 WebKitHitTestResult*, gpointer) noexcept -> gboolean {
                         return TRUE; // no "Reload" or "Inspect" in our windows
                     }),
                     nullptr);
    // A <select> list takes the focus from the window while it is open.
    g_signal_connect(window->view, "show-option-menu",
                     callback([](WebKitWebView*, WebKitOptionMenu* menu, GdkEvent*, GdkRectangle*,
                                 gpointer data) noexcept -> gboolean {
                         auto* w = static_cast<Window*>(data);
                         // Set before WebKit opens the list, so the loss of focus that follows
                         // already finds it. FALSE lets WebKit show its own menu; the close
                         // handler is connected for each menu anew, as each opening brings its own
                         // object.
                         w->option_menu_open = true;
                         g_signal_connect(menu, "close",
                                          callback([](WebKitOptionMenu*, gpointer d) noexcept {
                                              static_cast<Window*>(d)->option_menu_open = false;
                                          }),
                                          data);
                         return FALSE;
                     }),
                     w);
    g_signal_connect(
        window->view, "button-press-event",
        callback([](GtkWidget*, GdkEventButton* event, gpointer data) noexcept -> gboolean {
            auto* w = static_cast<Window*>(data);
            // The drag only watches the button. FALSE passes the event on to the page, which would
            // otherwise never see a click. The null test is needed because the drag is made
            // further down, after this handler is connected.
            if (w->drag) w->drag->pressed(*event);
            return FALSE;
        }),
        w);
    g_signal_connect(
        window->view, "button-release-event",
        callback([](GtkWidget*, GdkEventButton* event, gpointer data) noexcept -> gboolean {
            auto* w = static_cast<Window*>(data);
            if (w->drag) w->drag->released(*event);
            return FALSE;
        }),
        w);

    window->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // The callback lets the drag report a loss of focus itself. It goes straight to focus_changed
    // and skips the 50 ms confirmation of the focus handler.
    window->drag =
        std::make_unique<WindowDrag>(window->window, [this, w] { focus_changed(*w, false); });
    gtk_window_set_title(window->window, spec.title.c_str());
    gtk_window_set_decorated(window->window, spec.decorations);
    gtk_window_set_resizable(window->window, spec.resizable);
    gtk_window_set_keep_above(window->window, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(window->window, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(window->window, spec.skip_taskbar);
    gtk_window_set_default_size(window->window, static_cast<gint>(spec.width),
                                static_cast<gint>(spec.height));
    // A resizable window starts at the default size and is only kept from shrinking below the
    // minimum. GTK sizes a fixed window by what its content requests and not by the default size,
    // so there the request is put on the view: 448 by 660 for "main".
    if (spec.resizable) {
        GdkGeometry hints{};
        hints.min_width = static_cast<gint>(spec.min_width);
        hints.min_height = static_cast<gint>(spec.min_height);
        gtk_window_set_geometry_hints(window->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    } else {
        gtk_widget_set_size_request(GTK_WIDGET(window->view), static_cast<gint>(spec.width),
                                    static_cast<gint>(spec.height));
    }
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
    gtk_widget_show(GTK_WIDGET(window->view));

    g_signal_connect(window->window, "delete-event",
                     callback([](GtkWidget*, GdkEvent*, gpointer data) noexcept -> gboolean {
                         // The handler's answer is GTK's: TRUE stops the default action, which
                         // would destroy the window while Window still points at it. Without a
                         // handler, or when it throws, the window is hidden and kept, so it can be
                         // shown again.
                         auto* w = static_cast<Window*>(data);
                         auto* shell =
                             static_cast<Impl*>(g_object_get_data(G_OBJECT(w->view), "impl"));
                         try {
                             if (shell->handlers.window_event)
                                 return shell->handlers.window_event(
                                     w->label, {WindowEventKind::close_requested});
                         } catch (...) {
                         }
                         gtk_widget_hide(GTK_WIDGET(w->window));
                         return TRUE;
                     }),
                     w);
    g_signal_connect(
        window->window, "configure-event",
        callback([](GtkWidget* widget, GdkEventConfigure*, gpointer data) noexcept -> gboolean {
            auto* w = static_cast<Window*>(data);
            auto* shell = static_cast<Impl*>(g_object_get_data(G_OBJECT(w->view), "impl"));
            gint x = 0, y = 0;
            gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
            const gint scale = gtk_widget_get_scale_factor(widget);
            // GTK reports logical pixels, while the application gets physical ones: position 100,
            // 50 at scale 2 is passed on as 200, 100.
            const std::pair<gint, gint> at{x * scale, y * scale};
            // Configure also reports resizes and re-stacking; only a real move counts.
            if (w->last_position == at) return FALSE;
            // Stored before the handler is called, so a configure event caused by the handler
            // itself compares with the new position and an unchanged one is not reported again.
            w->last_position = at;
            try {
                if (shell->handlers.window_event)
                    shell->handlers.window_event(w->label,
                                                 {WindowEventKind::moved, at.first, at.second});
            } catch (...) {
            }
            return FALSE;
        }),
        w);
    // One function serves both focus signals and tells them apart by event->in. It returns FALSE
    // throughout, so GTK still does its own focus handling.
    const auto focus_handler =
        +[](GtkWidget*, GdkEventFocus* event, gpointer data) noexcept -> gboolean {
        auto* w = static_cast<Window*>(data);
        auto* shell = static_cast<Impl*>(g_object_get_data(G_OBJECT(w->view), "impl"));
        const bool focused = event->in != 0;
        try {
            // Asked first, so a change that the drag holds back neither starts nor cancels the
            // timer below.
            if (w->drag && w->drag->holds_focus_change(focused)) return FALSE;
            // Without a window manager GTK follows the focus through the pointer as well, and
            // a window shown under a resting pointer can lose the focus and get it back within
            // a millisecond: the popup, which goes when it loses the focus, went for good. A
            // loss is passed on once it has lasted; one undone meanwhile was never seen.
            if (focused && w->focus_out_check != 0) {
                // The loss was still unconfirmed, so loss and gain cancel out and neither is
                // reported. With focus lost at 0 ms and back at 1 ms, nobody hears of it; back at
                // 80 ms, the loss was reported at about 50 ms and the gain is reported now.
                g_source_remove(std::exchange(w->focus_out_check, 0));
                return FALSE;
            }
            if (!focused) {
                // A further loss while one is pending keeps the first timer, so repeated events
                // cannot push the report back.
                if (w->focus_out_check == 0)
                    w->focus_out_check = g_timeout_add(focus_out_delay_ms, confirm_focus_out, w);
                return FALSE;
            }
            shell->focus_changed(*w, true);
        } catch (...) {
        }
        return FALSE;
    };
    g_signal_connect(window->window, "focus-in-event", reinterpret_cast<GCallback>(focus_handler),
                     w);
    g_signal_connect(window->window, "focus-out-event", reinterpret_cast<GCallback>(focus_handler),
                     w);

    const std::string uri = std::string(page_origin) + "/" + spec.page;
    webkit_web_view_load_uri(window->view, uri.c_str());
    // Creates the underlying window without showing it. move_window can then place it before its
    // first show.
    gtk_widget_realize(GTK_WIDGET(window->window));
    // Last, so find and the event loops over the map see only windows that are completely built.
    windows.emplace(spec.label, std::move(window));
    return {};
}

namespace {

void serve_page(WebKitURISchemeRequest* request, gpointer) noexcept {
    try {
        // resolve_page yields a page for every request, which is why the status is 200 throughout
        // and there is no branch for a missing page.
        const PageResponse page = resolve_page(webkit_uri_scheme_request_get_uri(request));
        // The page bytes are static data of the module; the stream only borrows them.
        GInputStream* stream = g_memory_input_stream_new_from_data(
            page.bytes.data(), static_cast<gssize>(page.bytes.size()), nullptr);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.bytes.size()));
        webkit_uri_scheme_response_set_content_type(response, page.content_type.c_str());
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : page.headers)
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        // WebKit holds references of its own to what it still needs, so these two only give up
        // ours. The headers are not released here, as the response owns them.
        g_object_unref(response);
        g_object_unref(stream);
    } catch (...) {
        // A request must be finished in one way or the other, or the page load would wait for it.
        // The error is copied by WebKit, so it is freed here.
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "page");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }
}

Monitor describe(GdkMonitor* monitor) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    // GDK gives logical pixels; multiplied by the scale they become physical: an area of 1920 by
    // 1080 at scale 2 is described as 3840 by 2160.
    return Monitor{area.x * scale, area.y * scale, static_cast<std::uint32_t>(area.width * scale),
                   static_cast<std::uint32_t>(area.height * scale), static_cast<double>(scale)};
}

} // namespace

GtkShell::GtkShell(ShellHandlers handlers) : impl_(std::make_unique<Impl>()) {
    impl_->handlers = std::move(handlers);
    impl_->context = new_web_context();
    // The scheme belongs to this context, so it must be registered before the first window loads a
    // page; create makes each view with the same context.
    webkit_web_context_register_uri_scheme(impl_->context, std::string(page_scheme).c_str(),
                                           serve_page, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
    // Makes WebKit treat our pages as a secure origin, as it does https.
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(page_scheme).c_str());
    set_default_window_icon();
}

GtkShell::~GtkShell() {
    // Refuses new tasks before the old ones are stopped. After run the list is normally empty
    // already, since run has joined them; the steps here serve a shell that was never run, for
    // instance when its set-up failed.
    impl_->running = false;
    {
        std::lock_guard lock(impl_->tasks_mutex);
        for (auto& task : impl_->tasks)
            task.thread.request_stop();
    }
    impl_->tasks.clear(); // joins
    impl_->tray.reset();
    // The widgets go first: signals sent during their destruction still carry Window pointers.
    // Only then are the Window objects freed, and after them our reference to the context the
    // views were using.
    for (auto& [label, window] : impl_->windows) {
        gtk_widget_destroy(GTK_WIDGET(window->window));
    }
    impl_->windows.clear();
    g_object_unref(impl_->context);
}

Result<void> GtkShell::build_tray(std::string_view id, const std::vector<TrayMenuItem>& items,
                                  const TrayImage& image, std::string_view tooltip) {
    std::vector<std::pair<std::string, std::string>> menu;
    for (const auto& item : items)
        menu.emplace_back(item.id, item.text);
    // Not sent through call, so this must run on the main thread. The callbacks hold this, so the
    // shell must stay in place while the tray lives; they look the handler up at each event and
    // ignore the event if it is empty.
    auto tray = Tray::create(
        std::string(id), menu,
        [this](const std::string& item) {
            if (impl_->handlers.menu_event) impl_->handlers.menu_event(item);
        },
        [this](const TrayEvent& event) {
            if (impl_->handlers.tray_event) impl_->handlers.tray_event(event);
        });
    if (!tray) return fail(tray.error());
    // Stored before image and tooltip are set. If one of those fails, the error is returned but
    // the tray stays, and has_tray reports it.
    impl_->tray = std::move(*tray);
    impl_->tray_id = std::string(id);
    if (auto set = impl_->tray->set_image(image); !set) return set;
    return impl_->tray->set_tooltip(tooltip);
}

int GtkShell::run() {
    // An exit requested before the loop began has already stored its code, and its quit found no
    // loop to end; entering gtk_main now would never return.
    if (impl_->exit_code < 0) gtk_main();
    impl_->running = false;
    // Tasks get their stop and are joined before anything they use goes away; a task may still
    // wait for the main thread, so the loop keeps answering until all are done.
    std::list<Impl::Task> tasks;
    {
        // running is cleared before the lock is taken, and spawn tests it under the same lock. A
        // task is therefore either in the list taken here or refused. Swapping the list out keeps
        // the lock free while the tasks are waited for.
        std::lock_guard lock(impl_->tasks_mutex);
        tasks.swap(impl_->tasks);
    }
    // All tasks are asked to stop before the first is waited for, so they wind down side by side
    // and the wait is that of the slowest, not the sum.
    for (auto& task : tasks)
        task.thread.request_stop();
    for (auto& task : tasks) {
        // A plain join would deadlock with a task that is waiting in call for this thread. Instead
        // all ready sources are run without blocking, then the thread sleeps for 5 ms to avoid
        // spinning, until the task has set its flag.
        while (!*task.done) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    tasks.clear();
    // The loop can also end without request_exit; the code is then still -1 and counts as a normal
    // exit, 0.
    const int code = impl_->exit_code.load();
    return code < 0 ? 0 : code;
}

bool GtkShell::has_window(std::string_view label) {
    return impl_->call<bool>([&] { return impl_->find(label) != nullptr; }, false);
}

Result<void> GtkShell::create_window(const WindowSpec& spec) {
    return impl_->call<Result<void>>([&] { return impl_->create(spec); }, fail("Окно недоступно."));
}

namespace {

// A window operation run on the main thread; a missing window or a loop that has ended fails.
template <class T, class F>
Result<T> window_call(GtkShell::Impl& impl, std::string_view label, F operation) {
    // The two failures stay distinct: a missing window is found on the main thread, while the
    // fallback covers a loop that has ended and an operation that threw in posted work. The Window
    // reference is valid only within the operation.
    return impl.call<Result<T>>(
        [&]() -> Result<T> {
            auto* w = impl.find(label);
            if (!w) return fail("Окно не найдено.");
            return operation(*w);
        },
        fail("Окно недоступно."));
}

} // namespace

Result<bool> GtkShell::is_visible(std::string_view label) {
    return window_call<bool>(*impl_, label, [](Impl::Window& w) -> Result<bool> {
        // Tells whether the window is shown, not whether the user can see it: one covered by
        // another window still gives true.
        return gtk_widget_get_visible(GTK_WIDGET(w.window)) != 0;
    });
}

Result<void> GtkShell::show_window(std::string_view label) {
    return window_call<void>(*impl_, label, [](Impl::Window& w) -> Result<void> {
        gtk_widget_show(GTK_WIDGET(w.window));
        return {};
    });
}

Result<void> GtkShell::hide_window(std::string_view label) {
    return window_call<void>(*impl_, label, [](Impl::Window& w) -> Result<void> {
        gtk_widget_hide(GTK_WIDGET(w.window));
        return {};
    });
}

Result<void> GtkShell::focus_window(std::string_view label) {
    return window_call<void>(*impl_, label, [](Impl::Window& w) -> Result<void> {
        // Raises the window and also shows it if it was hidden. The current time is used because
        // the request may come without an input event to take a timestamp from. The view is then
        // focused, so that keys reach the page.
        gtk_window_present_with_time(w.window, GDK_CURRENT_TIME);
        gtk_widget_grab_focus(GTK_WIDGET(w.view));
        return {};
    });
}

Result<double> GtkShell::scale_factor(std::string_view label) {
    return window_call<double>(*impl_, label, [](Impl::Window& w) -> Result<double> {
        return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w.window)));
    });
}

Result<void> GtkShell::move_window(std::string_view label, WindowPosition position,
                                   PixelUnit unit) {
    return window_call<void>(*impl_, label, [&](Impl::Window& w) -> Result<void> {
        // GTK places windows in its own (logical) pixels.
        const double scale =
            unit == PixelUnit::physical ? gtk_widget_get_scale_factor(GTK_WIDGET(w.window)) : 1.0;
        // For physical positions x = 300 at scale 2 becomes 150; logical ones are divided by 1 and
        // stay. The result goes through saturating_int32 because casting a double outside the
        // range of gint directly is undefined.
        const gint x = saturating_int32(position.x / scale);
        const gint y = saturating_int32(position.y / scale);
        gtk_window_move(w.window, x, y);
        // A hidden window keeps the move for its next show, where GTK drops it when it equals
        // the last one GTK asked for, though a drag or the window manager has moved the window
        // since. The window itself is told at once.
        if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w.window));
            gdk_window && !gtk_widget_get_mapped(GTK_WIDGET(w.window)))
            gdk_window_move(gdk_window, x, y);
        return {};
    });
}

Result<std::optional<Monitor>> GtkShell::primary_monitor() {
    return impl_->call<Result<std::optional<Monitor>>>(
        []() -> Result<std::optional<Monitor>> {
            GdkDisplay* display = gdk_display_get_default();
            if (!display) return fail("Нет дисплея.");
            GdkMonitor* primary = gdk_display_get_primary_monitor(display);
            // A desktop may have no primary monitor. That is a success with an empty value, which
            // callers must test for; only a missing display is an error.
            if (!primary) return std::optional<Monitor>{};
            return std::optional<Monitor>(describe(primary));
        },
        fail("Окно недоступно."));
}

Result<std::vector<Monitor>> GtkShell::monitors() {
    return impl_->call<Result<std::vector<Monitor>>>(
        []() -> Result<std::vector<Monitor>> {
            GdkDisplay* display = gdk_display_get_default();
            if (!display) return fail("Нет дисплея.");
            std::vector<Monitor> list;
            for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
                list.push_back(describe(gdk_display_get_monitor(display, i)));
            return list;
        },
        fail("Окно недоступно."));
}

Result<void> GtkShell::emit_event_text(std::string_view name, EventText payload) {
    // Success means that the event was accepted, not that a page has received it: delivery happens
    // on the main loop, and its errors are not reported back.
    if (!impl_->running) return fail("Приложение завершается.");
    // A mark that the payload's own text already holds could be mistaken for a piece.
    if (holds_mark(payload)) return emit_event(name, payload.joined());
    post_to_main([impl = impl_.get(), name = std::string(name), payload = std::move(payload)] {
        for (auto& [label, window] : impl->windows)
            dispatch_pieces_to(window->page, name, payload);
    });
    return {};
}

Result<void> GtkShell::emit_event(std::string_view name, std::string payload_json) {
    if (!impl_->running) return fail("Приложение завершается.");
    // The name and payload are owned by the closure, as the caller's string_view may be gone when
    // it runs. Windows are looked up at delivery, so one created in the meantime gets the event
    // too.
    post_to_main([impl = impl_.get(), name = std::string(name), payload = std::move(payload_json)] {
        impl->dispatch_event(name, payload);
    });
    return {};
}

bool GtkShell::has_tray(std::string_view id) {
    return impl_->call<bool>([&] { return impl_->tray && impl_->tray_id == id; }, false);
}

Result<void> GtkShell::set_tray_tooltip(std::string_view id, std::string_view text) {
    return impl_->call<Result<void>>(
        [&]() -> Result<void> {
            // The shell has one tray at most, so the id only confirms that the caller means that
            // one; a different id fails like a missing tray.
            if (!impl_->tray || impl_->tray_id != id) return fail("Значок не найден.");
            return impl_->tray->set_tooltip(text);
        },
        fail("Значок недоступен."));
}

Result<void> GtkShell::set_tray_image(std::string_view id, const TrayImage& image) {
    return impl_->call<Result<void>>(
        [&]() -> Result<void> {
            if (!impl_->tray || impl_->tray_id != id) return fail("Значок не найден.");
            return impl_->tray->set_image(image);
        },
        fail("Значок недоступен."));
}

void GtkShell::request_exit(int code) {
    int expected = -1;
    // Only the first request counts, from whatever thread: after request_exit(3), a later
    // request_exit(0) changes nothing and run returns 3.
    if (!impl_->exit_code.compare_exchange_strong(expected, code)) return;
    post_to_main([] {
        // gtk_main_quit needs a running loop. Before the loop starts there is nothing to quit, and
        // run sees the stored code instead.
        if (gtk_main_level() > 0) gtk_main_quit();
    });
}

void GtkShell::run_on_main(std::function<void()> work) {
    // After the loop has ended the work is dropped without a report, so nothing that must happen
    // may depend on it alone.
    if (!impl_->running) return;
    post_to_main(std::move(work));
}

void GtkShell::spawn(std::function<void(std::stop_token)> task) {
    // Held across the test and the insertion, so run cannot take over the task list between the
    // two and miss a task.
    std::lock_guard lock(impl_->tasks_mutex);
    if (!impl_->running) return;
    // Finished tasks are joined here so their threads do not pile up over a long run.
    impl_->tasks.remove_if([](const Impl::Task& t) { return t.done->load(); });
    // One owner is the list entry and the other the thread, so the flag stays valid whichever is
    // destroyed first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    impl_->tasks.push_back({std::jthread([task = std::move(task), done](std::stop_token stop) {
                                // An exception leaving the thread function would end the process.
                                // It is swallowed, and the flag after the handler is set in that
                                // case too; run would otherwise wait for it for ever.
                                try {
                                    task(stop);
                                } catch (...) {
                                }
                                *done = true;
                            }),
                            done});
}

} // namespace vornatil
