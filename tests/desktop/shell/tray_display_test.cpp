// The tray item of the real application on a desktop of the test's own: a true-colour virtual X
// server with openbox, a private session bus, and as tray host either a stand-in that speaks
// the protocol from this process or a real one: the status trays of xfce4-panel, lxqt-panel and
// mate-panel, or gtk-sni-tray-standalone.
#include "core/platform/process.hpp"
#include "desktop/state/tray_icon.hpp"
#include "tests/support/app_session.hpp"
#include "tests/support/fresh_codex.hpp"
#include "tests/support/test_env.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <thread>

namespace vornatil {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The X server's screen, the popup placement and the size of the screenshot are all derived from
// these two values.
constexpr int screen_width = 1280;
constexpr int screen_height = 800;

// Asks about every 100 ms and once more after the limit, so a condition that comes true during the
// last sleep still counts. The condition runs many times, and callers use that to store what they
// found or to dispatch bus traffic.
template <class F> bool eventually(F ok, std::chrono::milliseconds limit = 20s) {
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
        if (ok()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return ok();
}

std::expected<platform::ChildProcess, platform::ChildError> start(std::vector<std::string> argv,
                                                                  std::vector<std::string> env) {
    platform::SpawnOptions options;
    options.argv = std::move(argv);
    options.environment = std::move(env);
    return platform::ChildProcess::spawn(options);
}

// Where a left click at (x, y) must put the 448 x 660 popup on the one 1280 x 800 monitor.
std::pair<int, int> placement(int x, int y) {
    // The popup's right edge goes 24 pixels right of the click and its bottom edge 12 above it,
    // then both axes are clamped, with 48 pixels left free at the bottom. For (1000, 790), x is
    // 1000 - 448 + 24 = 576, inside 0..832, and y is 790 - 660 - 12 = 118, over the limit of 92,
    // so the popup belongs at (576, 92).
    return {std::clamp(x - 448 + 24, 0, screen_width - 448),
            std::clamp(y - 660 - 12, 0, screen_height - 660 - 48)};
}

// What xwininfo reports about a window, in root window coordinates. If the window cannot be read,
// the defaults stay: not viewable, at 0,0.
struct WindowState {
    bool viewable = false;
    int x = 0;
    int y = 0;
};

class Desktop : public ::testing::Test {
  protected:
    void SetUp() override {
        auto x = start({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                        std::to_string(screen_width) + "x" + std::to_string(screen_height) + "x24",
                        "-nolisten", "tcp"},
                       base_env());
        ASSERT_TRUE(x);
        x_server_.emplace(std::move(*x));
        auto number = x_server_->read_line(Clock::now() + 20s);
        ASSERT_TRUE(number) << "Xvfb reported no display";
        display_ = ":" + *number;

        // Services the bus starts (mate-panel's applets) draw on this display.
        auto bus_env = base_env();
        bus_env.push_back("DISPLAY=" + display_);
        auto bus =
            start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, bus_env);
        ASSERT_TRUE(bus);
        bus_daemon_.emplace(std::move(*bus));
        auto address = bus_daemon_->read_line(Clock::now() + 20s);
        ASSERT_TRUE(address) << "dbus-daemon reported no address";
        bus_address_ = *address;

        auto wm = start({"/usr/bin/openbox", "--sm-disable"}, env());
        ASSERT_TRUE(wm);
        window_manager_.emplace(std::move(*wm));
        ASSERT_TRUE(eventually([&] {
            return output({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"})
                       .find("window id") != std::string::npos;
        })) << "openbox did not start";
    }

    void TearDown() override {
        // The application is let go before the tray host, and both before the display and the bus
        // they are connected to, which follow when the members are destroyed.
        app_.reset();
        host_.reset();
    }

    std::vector<std::string> base_env() const { return test::app_environment(home_); }
    // Complete only after SetUp has read the display number and the bus address; base_env() serves
    // the processes started before that.
    std::vector<std::string> env(std::vector<std::string> extra = {}) const {
        auto out = base_env();
        out.push_back("DISPLAY=" + display_);
        out.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    }

    // Gives an empty string when the command could not be run in time as well as when it printed
    // nothing, and ignores the exit code. Callers search the text, so a failure reads as "not yet"
    // and is tried again while they poll.
    std::string output(const std::vector<std::string>& argv) const {
        platform::SpawnOptions options;
        options.argv = argv;
        options.environment = env();
        auto result = platform::run_command(options, Clock::now() + 10s);
        return result ? result->standard_output : std::string();
    }

    // A later start, not the first: the popup stays in the tray.
    void write_preferences(bool codex) const {
        test::make_dirs(home_.file("data/Vornatil"));
        test::write_file(home_.file("data/Vornatil/preferences.json"),
                         std::string(R"({"enabled":{"Codex":)") + (codex ? "true" : "false") +
                             R"(},"selectedProvider":"Codex","selectedWindows":{},)"
                             R"("chart":"remaining","miniPanel":false,"autostart":false})");
    }

    // The application in the tray; its exit code comes as the line "exit=N".
    void start_app(bool codex = false, std::vector<std::string> extra = {}) {
        write_preferences(codex);
        if (codex) extra.push_back("CODEX_PATH=" + test::install_fresh_fake_codex(home_.path()));
        auto app =
            start({"/bin/sh", "-c",
                   std::string(VORNATIL_BIN_DIR) + "/vornatil --background; echo \"exit=$?\""},
                  env(extra));
        ASSERT_TRUE(app);
        app_.emplace(std::move(*app));
    }

    std::optional<int> app_exit_code(std::chrono::seconds limit) {
        // One deadline for the whole loop, so other lines from the application are skipped without
        // extending the wait. "exit=0" gives 0; if no such line comes, the result is nullopt,
        // which is unequal to any code.
        const auto deadline = Clock::now() + limit;
        while (auto line = app_->read_line(deadline))
            if (line->starts_with("exit=")) return std::stoi(line->substr(5));
        return std::nullopt;
    }

    // The popup "main": the application's 448 pixels wide window titled "Vornatil".
    std::string main_window() const {
        // xdotool lists windows that are not mapped too, so the popup is found while it is still
        // hidden. Other windows may bear the same title, hence the check of the width. An empty
        // result means there is no such window yet, and callers poll for it.
        std::istringstream ids(output({"/usr/bin/xdotool", "search", "--name", "^Vornatil$"}));
        for (std::string id; ids >> id;)
            if (output({"/usr/bin/xwininfo", "-id", id}).find("Width: 448") != std::string::npos)
                return id;
        return {};
    }

    WindowState window_state(const std::string& id) const {
        const std::string info = output({"/usr/bin/xwininfo", "-id", id});
        WindowState state;
        // X reports IsViewable when the window and all its ancestors are mapped; a hidden popup
        // shows IsUnMapped instead.
        state.viewable = info.find("IsViewable") != std::string::npos;
        std::smatch m;
        // The minus sign is allowed for because a window may begin left of the screen or above it.
        if (std::regex_search(info, m, std::regex(R"(Absolute upper-left X:\s+(-?\d+))")))
            state.x = std::stoi(m[1]);
        if (std::regex_search(info, m, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))")))
            state.y = std::stoi(m[1]);
        return state;
    }

    // The pointer at (x, y) of the screen, once the server has it there.
    void point_at(int x, int y) const {
        const std::string place = "x:" + std::to_string(x) + " y:" + std::to_string(y) + " ";
        output({"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y)});
        ASSERT_TRUE(eventually([&] {
            return output({"/usr/bin/xdotool", "getmouselocation"}).starts_with(place);
        })) << "the pointer is not at "
            << place;
    }

    // The popup shows up where a left click at (x, y) puts it.
    void expect_shown_next_to(const std::string& popup, int x, int y) const {
        // A failed ASSERT leaves only this helper, and the calling test goes on with its next
        // line.
        ASSERT_TRUE(eventually([&] { return window_state(popup).viewable; })) << "popup not shown";
        const auto [px, py] = placement(x, y);
        // The position is polled apart from the visibility, since a window can be viewable before
        // its final move has been carried out.
        EXPECT_TRUE(eventually([&] {
            const auto at = window_state(popup);
            return at.x == px && at.y == py;
        })) << "at "
            << window_state(popup).x << "," << window_state(popup).y << ", expected " << px << ","
            << py;
    }

    // Declared first and so destroyed last: the folder outlives the process objects whose programs
    // work in it.
    test::TempDir home_;
    std::optional<platform::ChildProcess> x_server_, bus_daemon_, window_manager_;
    std::optional<platform::ChildProcess> host_, app_;
    std::string display_, bus_address_;
};

// The test's own connection to the private bus; what arrives for it is dispatched by pump().
class TestBus {
  public:
    explicit TestBus(const std::string& address) {
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        // The message bus flag makes GDBus say Hello to the daemon, which gives the connection the
        // unique name that other clients see.
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (error) {
            // ASSERT macros return from the function and cannot be used in a constructor, so the
            // failure is only recorded and connection_ stays null.
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
    }
    ~TestBus() {
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        // Dispatches what closing the connection has left on the context, before the context is
        // popped and released.
        pump();
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    TestBus(const TestBus&) = delete;
    TestBus& operator=(const TestBus&) = delete;

    GDBusConnection* connection() const { return connection_; }
    void pump() {
        // FALSE makes an iteration return at once when nothing is ready, so this empties the queue
        // without waiting for more.
        while (g_main_context_iteration(context_, FALSE)) {
        }
    }
    // Waiting with eventually() alone would leave the application's calls to the watcher
    // unanswered; here the queue is emptied before each look at the condition.
    template <class F> bool pump_until(F ok, std::chrono::milliseconds limit = 20s) {
        return eventually(
            [&] {
                pump();
                return ok();
            },
            limit);
    }

    // The reply, or null with the error in `failure`.
    GVariant* call(const std::string& name, const std::string& path, const char* interface,
                   const char* method, GVariant* arguments, const char* reply_type,
                   std::string* failure = nullptr) {
        // The caller owns the reply and must unref it, while a floating `arguments` is consumed by
        // the call. A timeout after 5000 ms and a reply of another type than reply_type both count
        // as errors. While this waits, no handler on the test's context runs.
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, name.c_str(), path.c_str(), interface, method, arguments,
            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, &error);
        if (error) {
            if (failure) *failure = error->message;
            g_error_free(error);
        }
        return reply;
    }
    // True only when this request made the connection the owner. The bus answers a repeated
    // request by the present owner with another code, so the name has to be released before own()
    // can succeed again.
    bool own(const char* name) {
        GVariant* reply =
            call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "RequestName", g_variant_new("(su)", name, 4u), "(u)");
        if (!reply) return false;
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        return result == 1; // the primary owner
    }
    void release(const char* name) {
        if (GVariant* reply =
                call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "ReleaseName", g_variant_new("(s)", name), "(u)"))
            g_variant_unref(reply);
    }

  private:
    GMainContext* context_ = g_main_context_new();
    GDBusConnection* connection_ = nullptr;
};

// A stand-in tray host: the watcher that items register with, and the host that reads them.
class StandInWatcher {
  public:
    struct Item {
        std::string name; // the bus name the item lives on
        std::string path;
    };

    // Without `exported` the watcher's object comes only with export_object(), as with a host
    // that takes its name first.
    explicit StandInWatcher(TestBus& bus, bool exported = true) : bus_(bus) {
        // Every registration call that reaches this connection, answered or not.
        filter_ = g_dbus_connection_add_filter(
            bus.connection(),
            [](GDBusConnection*, GDBusMessage* message, gboolean incoming,
               gpointer data) -> GDBusMessage* {
                if (incoming &&
                    g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
                    g_strcmp0(g_dbus_message_get_member(message), "RegisterStatusNotifierItem") ==
                        0)
                    ++static_cast<StandInWatcher*>(data)->calls;
                return message;
            },
            this, nullptr);
        if (exported) export_object();
    }
    ~StandInWatcher() {
        if (object_) g_dbus_connection_unregister_object(bus_.connection(), object_);
        g_dbus_connection_remove_filter(bus_.connection(), filter_);
    }

    void export_object() {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)",
                                                           nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
               gpointer data) {
                auto* self = static_cast<StandInWatcher*>(data);
                if (std::string_view(method) == "RegisterStatusNotifierItem" &&
                    !self->refusal.empty()) {
                    g_dbus_method_invocation_return_dbus_error(invocation, self->refusal.c_str(),
                                                               "refused");
                    return;
                }
                if (std::string_view(method) == "RegisterStatusNotifierItem") {
                    const gchar* service = nullptr;
                    g_variant_get(parameters, "(&s)", &service);
                    // The object path form names the caller as the service.
                    Item item = service[0] == '/' ? Item{sender, service}
                                                  : Item{service, "/StatusNotifierItem"};
                    self->items.push_back(item);
                    const std::string entry = item.name + item.path;
                    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                                  "org.kde.StatusNotifierWatcher",
                                                  "StatusNotifierItemRegistered",
                                                  g_variant_new("(s)", entry.c_str()), nullptr);
                }
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
               GError**, gpointer data) -> GVariant* {
                auto* self = static_cast<StandInWatcher*>(data);
                const std::string_view p = name;
                if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
                if (p == "ProtocolVersion") return g_variant_new_int32(0);
                // The one declared property left is RegisteredStatusNotifierItems, with entries in
                // the same form as in the signal.
                GVariantBuilder list;
                g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
                for (const auto& item : self->items)
                    g_variant_builder_add(&list, "s", (item.name + item.path).c_str());
                return g_variant_builder_end(&list);
            },
            nullptr,
            {}};
        object_ =
            g_dbus_connection_register_object(bus_.connection(), "/StatusNotifierWatcher",
                                              node->interfaces[0], &vtable, this, nullptr, nullptr);
        // The registration keeps its own reference to the interface description.
        g_dbus_node_info_unref(node);
    }

    bool appear() { return bus_.own("org.kde.StatusNotifierWatcher"); }
    void vanish() { bus_.release("org.kde.StatusNotifierWatcher"); }

    GVariant* property(const Item& item, const char* name) {
        GVariant* reply =
            bus_.call(item.name, item.path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
        if (!reply) return nullptr;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }
    std::string text_property(const Item& item, const char* name) {
        GVariant* value = property(item, name);
        if (!value) return "<none>";
        std::string out;
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
            g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
            out = g_variant_get_string(value, nullptr);
        } else {
            gchar* printed = g_variant_print(value, FALSE);
            out = printed;
            g_free(printed);
        }
        g_variant_unref(value);
        return out;
    }
    bool call_item(const Item& item, const char* method, GVariant* arguments) {
        GVariant* reply =
            bus_.call(item.name, item.path, "org.kde.StatusNotifierItem", method, arguments, "()");
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
    }

    std::vector<Item> items;
    // The D-Bus error name the registration is answered with; none accepts it.
    std::string refusal;
    std::atomic<int> calls{0};

  private:
    TestBus& bus_;
    guint object_ = 0;
    guint filter_ = 0;
};

// Counts one signal of the item interface from anyone on the bus.
class SignalCount {
  public:
    SignalCount(TestBus& bus, const char* name) : bus_(bus) {
        // The null sender and path match any object on the bus. The counter's address is the user
        // data, and it goes up only while the bus is pumped.
        id_ = g_dbus_connection_signal_subscribe(
            bus.connection(), nullptr, "org.kde.StatusNotifierItem", name, nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               gpointer data) { ++*static_cast<int*>(data); },
            &count, nullptr);
    }
    ~SignalCount() { g_dbus_connection_signal_unsubscribe(bus_.connection(), id_); }
    int count = 0;

  private:
    TestBus& bus_;
    guint id_ = 0;
};

// The icon as the item must carry it: ARGB32, each pixel's bytes in network order.
std::string expected_pixmap(std::optional<std::uint32_t> figure) {
    const TrayImage image = render_tray_icon(figure);
    std::string out;
    // Moves alpha to the front: the RGBA bytes 10, 20, 30, 255 become 255, 10, 20, 30.
    for (std::size_t i = 0; i < image.rgba.size(); i += 4)
        out += {static_cast<char>(image.rgba[i + 3]), static_cast<char>(image.rgba[i]),
                static_cast<char>(image.rgba[i + 1]), static_cast<char>(image.rgba[i + 2])};
    return out;
}

std::string pixmap_bytes(GVariant* pixmaps) {
    // No value, several sizes or a size other than 32 x 32 give an empty string, which cannot
    // equal a rendered icon.
    if (!pixmaps || g_variant_n_children(pixmaps) != 1) return {};
    gint32 width = 0, height = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
    gsize size = 0;
    // The data belongs to `bytes`, so it is copied into the string before the unref.
    const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &size, 1));
    std::string out = width == 32 && height == 32 ? std::string(data, size) : std::string();
    g_variant_unref(bytes);
    return out;
}

using TrayItem = Desktop;

TEST_F(TrayItem, RegistersAndCarriesTheFigureItsTooltipAndTheMenuWhoseQuitEndsTheProcess) {
    TestBus bus(bus_address_);
    StandInWatcher host(bus);
    ASSERT_TRUE(host.appear());
    // Subscribed before the application starts, so that no early signal is missed.
    SignalCount new_icon(bus, "NewIcon"), new_tooltip(bus, "NewToolTip"),
        new_title(bus, "NewTitle");
    start_app(/*codex=*/true);
    ASSERT_TRUE(bus.pump_until([&] { return !host.items.empty(); })) << "no registration";
    // A copy, because a later registration may move the elements of host.items.
    const auto item = host.items.front();

    EXPECT_EQ(host.text_property(item, "Id"), "quota");
    EXPECT_EQ(host.text_property(item, "Category"), "ApplicationStatus");
    EXPECT_EQ(host.text_property(item, "Status"), "Active");
    EXPECT_EQ(host.text_property(item, "ItemIsMenu"), "false");

    // The fake client's figure replaces the starting dashes, and the host is told so.
    const std::string figure = expected_pixmap(75);
    // If both icons looked alike, the wait below would pass on the starting icon and prove
    // nothing.
    ASSERT_NE(figure, expected_pixmap(std::nullopt));
    EXPECT_TRUE(bus.pump_until([&] {
        GVariant* pixmaps = host.property(item, "IconPixmap");
        const bool same = pixmap_bytes(pixmaps) == figure;
        if (pixmaps) g_variant_unref(pixmaps);
        return same;
    })) << "the icon never showed 75";
    // The property can show the new icon before its signal has been dispatched here, so the signal
    // gets a wait of its own.
    EXPECT_TRUE(bus.pump_until([&] { return new_icon.count > 0; }));
    const std::string tooltip = "Codex: 75% осталось";
    const auto tooltip_title = [&] {
        GVariant* value = host.property(item, "ToolTip");
        if (!value) return std::string();
        const gchar* title = nullptr;
        // ToolTip is a structure of icon name, pixmaps, title and text; index 2 is the title. The
        // text is borrowed and must be copied before the unref.
        g_variant_get_child(value, 2, "&s", &title);
        std::string out = title;
        g_variant_unref(value);
        return out;
    };
    EXPECT_TRUE(bus.pump_until([&] { return tooltip_title() == tooltip; })) << tooltip_title();
    EXPECT_EQ(host.text_property(item, "Title"), tooltip);
    EXPECT_TRUE(bus.pump_until([&] { return new_tooltip.count > 0 && new_title.count > 0; }));

    // The menu as a host reads it, and a click on "quit" as a host sends it.
    const std::string menu = host.text_property(item, "Menu");
    GVariant* layout = nullptr;
    ASSERT_TRUE(bus.pump_until([&] {
        // In dbusmenu, parent 0 is the root and depth -1 asks for all levels. The null builder
        // makes an empty list of property names, which asks for all properties.
        layout = bus.call(item.name, menu, "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(iias)", 0, -1, nullptr), "(u(ia{sv}av))");
        return layout != nullptr;
    })) << "no menu at "
        << menu;
    // The reply holds a revision and the root node, and a node holds its id, its properties and
    // its children, so index 1 and then index 2 lead to the entries.
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    std::vector<std::string> labels;
    gint32 quit_id = -1;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* properties = nullptr;
        g_variant_get_child(child, 0, "i", &id);
        properties = g_variant_get_child_value(child, 1);
        const gchar* label = nullptr;
        // An entry without a label, such as a separator, leaves the pointer null and does not show
        // up in the list.
        if (g_variant_lookup(properties, "label", "&s", &label)) labels.push_back(label);
        if (label && std::string_view(label) == "Выйти") quit_id = id;
        g_variant_unref(properties);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    EXPECT_EQ(labels, (std::vector<std::string>{"Лимиты Vornatil", "Показать / скрыть мини-панель",
                                                "Обновить лимиты", "Выйти"}));
    ASSERT_NE(quit_id, -1);
    GVariant* sent =
        bus.call(item.name, menu, "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", quit_id, "clicked", g_variant_new_string(""), 0u), "()");
    // The application must still answer the click before it goes away; a call cut off by its exit
    // would give null here.
    ASSERT_TRUE(sent);
    g_variant_unref(sent);
    EXPECT_EQ(app_exit_code(20s), 0);
}

// A click on a real icon: the pointer is at the click point when the host's call comes.
TEST_F(TrayItem, ActivateTogglesThePopupNextToThePointerAfterADragAndWhateverPointTheHostSends) {
    TestBus bus(bus_address_);
    StandInWatcher host(bus);
    ASSERT_TRUE(host.appear());
    start_app();
    ASSERT_TRUE(bus.pump_until([&] { return !host.items.empty(); })) << "no registration";
    const auto item = host.items.front();
    std::string popup;
    ASSERT_TRUE(eventually([&] { return !(popup = main_window()).empty(); }));
    const auto activate = [&](int x, int y) {
        ASSERT_TRUE(host.call_item(item, "Activate", g_variant_new("(ii)", x, y)));
    };
    const auto hidden = [&] { return eventually([&] { return !window_state(popup).viewable; }); };

    const int x = 1000, y = 790;
    point_at(x, y);
    EXPECT_TRUE(host.call_item(item, "SecondaryActivate", g_variant_new("(ii)", x, y)));
    EXPECT_TRUE(host.call_item(item, "ContextMenu", g_variant_new("(ii)", x, y)));
    EXPECT_TRUE(host.call_item(item, "Scroll", g_variant_new("(is)", 120, "vertical")));
    // A property read answers after the calls before it were handled; give a map time to show.
    EXPECT_EQ(host.text_property(item, "Id"), "quota");
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(window_state(popup).viewable);

    activate(x, y);
    expect_shown_next_to(popup, x, y);

    // Dragged away by its header, the popup still comes back next to the same click.
    std::this_thread::sleep_for(1s); // the page is drawn and takes the press
    const auto [px, py] = placement(x, y);
    test::drag(px + 60, py + 24, -200, 100, env());
    EXPECT_TRUE(eventually([&] {
        const auto at = window_state(popup);
        return at.x == px - 200 && at.y == py + 100;
    })) << "not dragged: at "
        << window_state(popup).x << "," << window_state(popup).y;
    point_at(x, y);
    activate(x, y);
    EXPECT_TRUE(hidden()) << "popup not hidden";
    activate(x, y);
    expect_shown_next_to(popup, x, y);
    activate(x, y);
    EXPECT_TRUE(hidden()) << "popup not hidden";

    // A host that sends a point of its own applet window, not of the screen.
    point_at(1151, 12);
    activate(0, 25);
    expect_shown_next_to(popup, 1151, 12);
    activate(0, 25);
    EXPECT_TRUE(hidden()) << "popup not hidden";
}

// Under Xwayland the X server sees the pointer only over X windows, not over a Wayland panel.
TEST_F(TrayItem, InAWaylandSessionTheClickPointIsTheHosts) {
    TestBus bus(bus_address_);
    StandInWatcher host(bus);
    ASSERT_TRUE(host.appear());
    start_app(/*codex=*/false, {"WAYLAND_DISPLAY=wayland-0"});
    ASSERT_TRUE(bus.pump_until([&] { return !host.items.empty(); })) << "no registration";
    std::string popup;
    ASSERT_TRUE(eventually([&] { return !(popup = main_window()).empty(); }));
    point_at(1151, 12);
    ASSERT_TRUE(host.call_item(host.items.front(), "Activate", g_variant_new("(ii)", 1000, 790)));
    expect_shown_next_to(popup, 1000, 790);
}

TEST_F(TrayItem, AWatcherWhoseObjectComesLateIsAskedAgainUntilItTakesTheItemButNotAfterAFinalNo) {
    TestBus bus(bus_address_);
    StandInWatcher host(bus, /*exported=*/false);
    ASSERT_TRUE(host.appear());
    start_app();
    ASSERT_TRUE(bus.pump_until([&] { return host.calls > 0; })) << "never asked";
    bus.pump_until([] { return false; }, 500ms);
    EXPECT_TRUE(host.items.empty());
    host.export_object();
    ASSERT_TRUE(bus.pump_until([&] { return host.items.size() == 1; })) << "never registered";
    EXPECT_EQ(host.text_property(host.items[0], "Id"), "quota");
    EXPECT_GT(host.calls, 1);

    // The next owner of the name refuses for good: one call, no more.
    host.vanish();
    bus.pump_until([] { return false; }, 500ms);
    host.refusal = "org.freedesktop.DBus.Error.AccessDenied";
    const int before = host.calls;
    ASSERT_TRUE(host.appear());
    ASSERT_TRUE(bus.pump_until([&] { return host.calls > before; }))
        << "the new owner was not asked";
    bus.pump_until([] { return false; }, 3s);
    EXPECT_EQ(host.calls, before + 1);
    EXPECT_EQ(host.items.size(), 1u);
}

TEST_F(TrayItem, AWatcherThatAppearsLaterGetsTheRegistrationAndAgainAfterARestart) {
    TestBus bus(bus_address_);
    StandInWatcher host(bus);
    // The watcher's object is registered by now, but its bus name is not claimed, so the
    // application cannot find it.
    start_app();
    // Without a watcher the application runs on, its item on the bus and unannounced.
    std::string owner;
    ASSERT_TRUE(bus.pump_until([&] {
        // While nobody owns the name the bus answers with an error, which call() turns into null,
        // and the poll goes on. The owner is the connection's unique name, to be compared with the
        // registration later.
        GVariant* reply = bus.call(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
            g_variant_new("(s)", "dev.vornatil.desktop.quota.monitor"), "(s)");
        if (!reply) return false;
        const gchar* name = nullptr;
        g_variant_get(reply, "(&s)", &name);
        owner = name;
        g_variant_unref(reply);
        return host.text_property({owner, "/StatusNotifierItem"}, "Id") == "quota";
    })) << "the item never came up";
    EXPECT_TRUE(host.items.empty());

    ASSERT_TRUE(host.appear());
    ASSERT_TRUE(bus.pump_until([&] { return host.items.size() == 1; })) << "no registration";
    EXPECT_EQ(host.items[0].name, owner);
    EXPECT_EQ(host.text_property(host.items[0], "Id"), "quota");

    // A panel restart: the watcher's name goes and comes back.
    host.vanish();
    // The condition is never true, so this just dispatches for half a second and gives the
    // application time to see the name go.
    bus.pump_until([] { return false; }, 500ms);
    ASSERT_TRUE(host.appear());
    // The entry from the first registration is still in the list, so a size of 2 means exactly one
    // new registration.
    EXPECT_TRUE(bus.pump_until([&] { return host.items.size() == 2; }))
        << "no registration after the restart";
}

// xfce4-panel with its status tray at the right end of a bottom panel, the tray icon at full
// size so that it shows our pixels unscaled.
void write_xfce_panel_configuration(const test::TempDir& home) {
    const std::string folder = home.file("config/xfce4/xfconf/xfce-perchannel-xml");
    test::make_dirs(folder);
    test::write_file(folder + "/xfce4-panel.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=10;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="40"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-2" type="string" value="systray">
      <property name="icon-size" type="int" value="32"/>
    </property>
  </property>
</channel>
)");
}

// lxqt-panel with its status notifier at the right end of a bottom panel, icons at 32 pixels.
void write_lxqt_panel_configuration(const test::TempDir& home) {
    test::make_dirs(home.file("config/lxqt"));
    test::write_file(home.file("config/lxqt/panel.conf"), R"([General]
panels=panel1

[panel1]
alignment=-1
position=Bottom
plugins=spacer, statusnotifier
panelSize=40
iconSize=32
lineCount=1
hidable=false

[spacer]
type=spacer
expandable=true

[statusnotifier]
type=statusnotifier
)");
}

// mate-panel with only its notification area, at the right end of a bottom panel; its settings
// come from a key file in place of dconf.
void write_mate_panel_configuration(const test::TempDir& home) {
    test::make_dirs(home.file("config/glib-2.0/settings"));
    test::write_file(home.file("config/glib-2.0/settings/keyfile"), R"([org/mate/panel/general]
toplevel-id-list=['bottom']
object-id-list=['tray']

[org/mate/panel/toplevels/bottom]
orientation='bottom'
expand=true
size=40

[org/mate/panel/objects/tray]
object-type='applet'
applet-iid='NotificationAreaAppletFactory::NotificationArea'
toplevel-id='bottom'
position=0
panel-right-stick=true
locked=true
)");
}

// A real tray host at the bottom of the screen that shows the icon at its own 32 pixels.
struct PanelHost {
    const char* name;
    std::vector<std::string> argv;
    void (*configure)(const test::TempDir& home);
    // A host that redraws the icon resampled softens the figure's edges: a pixel off by up to
    // `tolerance` in each channel still matches, and `misses` of the figure's 884 opaque pixels
    // may be off by more (the dashes differ from the figure 75 in 144).
    struct {
        int tolerance = 0;
        int misses = 0;
    } softened;
};

// Named for GoogleTest, which prints a parameter through it.
void PrintTo(const PanelHost& host, std::ostream* out) {
    *out << host.name;
}

class TrayInPanel : public Desktop, public ::testing::WithParamInterface<PanelHost> {};

// Not yet reaped, and not a zombie either.
bool running(pid_t pid) {
    std::string stat;
    try {
        stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (...) {
        return false;
    }
    const auto end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

TEST_P(TrayInPanel,
       TheIconShowsTheFigureAClickTogglesThePopupNextToItAlsoAfterADragAndARestartBringsItBack) {
    const PanelHost& host = GetParam();
    host.configure(home_);
    const auto start_host = [&] {
        auto panel = start(host.argv, env());
        ASSERT_TRUE(panel);
        host_.emplace(std::move(*panel));
    };
    start_host();
    start_app(/*codex=*/true);
    // gtk-sni-tray-standalone at times dies at its own start, its host refused by its watcher.
    int host_starts = 1;
    const auto keep_host = [&] {
        if (host_starts < 3 && !running(host_->pid())) {
            ++host_starts;
            start_host();
        }
    };

    // Find the figure's opaque pixels, exactly, somewhere in the panel.
    const TrayImage icon = render_tray_icon(75);
    const std::string shot = home_.file("screen.rgb");
    const auto find_icon = [&]() -> std::optional<std::pair<int, int>> {
        std::remove(shot.c_str());
        output({"/usr/bin/import", "-window", "root", "-depth", "8", "rgb:" + shot});
        const std::string rgb = test::read_file(shot);
        if (rgb.size() != std::size_t(screen_width) * screen_height * 3) return std::nullopt;
        const auto matches = [&](int left, int top) {
            int misses = 0;
            for (int row = 0; row < 32; ++row)
                for (int column = 0; column < 32; ++column) {
                    const auto* p = &icon.rgba[(row * 32 + column) * 4];
                    if (p[3] != 255) continue;
                    const auto* s = reinterpret_cast<const unsigned char*>(
                        &rgb[((top + row) * screen_width + left + column) * 3]);
                    int difference = 0;
                    for (int c = 0; c < 3; ++c)
                        difference = std::max(difference, std::abs(s[c] - p[c]));
                    if (difference > host.softened.tolerance && ++misses > host.softened.misses)
                        return false;
                }
            return true;
        };
        for (int top = screen_height - 64; top <= screen_height - 32; ++top)
            for (int left = 0; left <= screen_width - 32; ++left)
                if (matches(left, top)) return std::pair{left, top};
        return std::nullopt;
    };
    std::optional<std::pair<int, int>> at;
    ASSERT_TRUE(eventually(
        [&] {
            keep_host();
            return (at = find_icon()).has_value();
        },
        40s))
        << "the panel never showed the figure 75";

    std::string popup;
    ASSERT_TRUE(eventually([&] { return !(popup = main_window()).empty(); }));
    EXPECT_FALSE(window_state(popup).viewable);
    const int x = at->first + 16, y = at->second + 16;
    // The pointer comes to the icon once and stays there, as a hand does; xdotool's synced move
    // to where the pointer already is would wait for a motion that never comes.
    output({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
    const auto click = [&] { output({"/usr/bin/xdotool", "click", "1"}); };
    click();
    expect_shown_next_to(popup, x, y);

    // Dragged away by its header, then hidden and shown again by the icon.
    std::this_thread::sleep_for(1s); // the page is drawn and takes the press
    const auto [px, py] = placement(x, y);
    test::drag(px + 60, py + 24, -200, 100, env());
    EXPECT_TRUE(eventually([&] { return window_state(popup).x == px - 200; })) << "not dragged";
    output({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
    click();
    EXPECT_TRUE(eventually([&] { return !window_state(popup).viewable; })) << "popup not hidden";
    // Past the double-click time, which the panel would take for one double click.
    std::this_thread::sleep_for(1s);
    click();
    expect_shown_next_to(popup, x, y);
    std::this_thread::sleep_for(1s);
    click();
    EXPECT_TRUE(eventually([&] { return !window_state(popup).viewable; })) << "popup not hidden";

    // The panel restarts, and the icon comes back each time.
    for (int restart = 1; restart <= 2; ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart));
        host_.reset();
        ASSERT_TRUE(eventually([&] { return !find_icon().has_value(); })) << "the icon stayed";
        start_host();
        host_starts = 1;
        EXPECT_TRUE(eventually(
            [&] {
                keep_host();
                return find_icon().has_value();
            },
            40s))
            << "the icon did not come back";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, TrayInPanel,
    ::testing::Values(
        PanelHost{"xfce4_panel", {"/usr/bin/xfce4-panel"}, write_xfce_panel_configuration, {}},
        PanelHost{"lxqt_panel", {"/usr/bin/lxqt-panel"}, write_lxqt_panel_configuration, {}},
        // It sends the click point relative to its applet.
        PanelHost{"mate_panel",
                  {"/usr/bin/env", "GSETTINGS_BACKEND=keyfile", "/usr/bin/mate-panel"},
                  write_mate_panel_configuration,
                  {}},
        // Its own watcher (-w), which takes the name before its object is there; a bar of 34
        // pixels shows the icon at 32, resampled.
        PanelHost{"gtk_sni_tray",
                  {"/usr/bin/gtk-sni-tray-standalone", "-w", "--bottom", "--end", "-s", "34"},
                  [](const test::TempDir&) {},
                  {.tolerance = 120, .misses = 30}}),
    [](const ::testing::TestParamInfo<PanelHost>& info) { return std::string(info.param.name); });

} // namespace
} // namespace vornatil
