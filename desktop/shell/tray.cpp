#include "desktop/shell/tray.hpp"

#include "desktop/shell/tray_menu.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <gdk/gdk.h>
#include <gio/gio.h>
#include <optional>

namespace vornatil {

namespace {

constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

// Each property declared here has a branch in Impl::property that returns the same type; a new one
// needs both. The interface name must match item_interface, under which the signals are sent.
constexpr const char* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Id" type="s" access="read"/>
    <property name="Category" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewTitle"/>
  </interface>
</node>)xml";

const char* create_failure = "Не удалось создать значок в трее.";

using namespace std::chrono_literals;
constexpr std::chrono::milliseconds first_retry = 100ms, longest_retry = 5s;
constexpr std::chrono::seconds retry_span = 60s;

// A watcher still setting itself up: its object, interface or the name's owner is not there
// yet, or it did not answer in time.
bool passing_refusal(const GError* error) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return true;
    if (error->domain != G_DBUS_ERROR) return false;
    switch (error->code) {
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_NO_REPLY:
        return true;
    default:
        return false;
    }
}

using Pixels = std::array<std::uint8_t, TrayImage::width * TrayImage::height * 4>;

// ARGB32 with each pixel's bytes in network order, as the protocol carries icons.
Pixels network_argb(const TrayImage& image) {
    Pixels out{};
    // Moves alpha to the front: RGBA bytes 11 22 33 FF become FF 11 22 33. Writing single bytes
    // rather than 32-bit words gives the same order on little-endian and big-endian machines.
    for (std::size_t i = 0; i < out.size(); i += 4) {
        out[i] = image.rgba[i + 3];
        out[i + 1] = image.rgba[i];
        out[i + 2] = image.rgba[i + 1];
        out[i + 3] = image.rgba[i + 2];
    }
    return out;
}

// Where the pointer is on the screen, in root-window pixels (the physical ones), asked of the
// display server; none without a display or a pointer. Under Xwayland the X server sees the
// pointer only over X windows, and a Wayland panel's icon is none: there it is not known.
std::optional<std::pair<double, double>> pointer_on_screen() {
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland)
        return std::nullopt;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    GdkScreen* screen = nullptr;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, &screen, &x, &y);
    if (!screen) return std::nullopt;
    const gint scale = gdk_window_get_scale_factor(gdk_screen_get_root_window(screen));
    return std::pair{static_cast<double>(x) * scale, static_cast<double>(y) * scale};
}

} // namespace

struct Tray::Impl {
    std::string id;
    // Empty until the first set_tooltip; hosts that ask earlier get an empty title.
    std::string text; // tooltip and title
    // Starts as all zeros, fully transparent, and is already in the protocol's byte order, so
    // reads need no conversion.
    Pixels argb{};
    ClickHandler on_click;
    std::unique_ptr<TrayMenu> menu;

    GDBusConnection* bus = nullptr;
    GCancellable* cancellable = nullptr;
    guint object_id = 0;
    guint watch_id = 0;

    // The registration with the present owner of the watcher's name; `cycle` changes with the
    // owner, so that an answer from an earlier one is not acted on.
    std::string watcher_owner;
    std::uint64_t cycle = 0;
    std::chrono::steady_clock::time_point cycle_start;
    std::chrono::milliseconds retry_delay = first_retry;
    guint retry_source = 0;

    ~Impl() {
        if (retry_source) g_source_remove(retry_source);
        if (watch_id) g_bus_unwatch_name(watch_id);
        if (object_id) g_dbus_connection_unregister_object(bus, object_id);
        if (cancellable) {
            g_cancellable_cancel(cancellable);
            g_object_unref(cancellable);
        }
        if (bus) g_object_unref(bus);
    }

    // These signals carry no values; a host reads the property again when one arrives. Without a
    // session bus object_id is 0 and bus is null, so the check lets the setters work on an item
    // that was never exported.
    void emit(const char* signal) {
        if (object_id)
            g_dbus_connection_emit_signal(bus, nullptr, item_path, item_interface, signal, nullptr,
                                          nullptr);
    }

    // A watcher that appears (a panel start or restart) learns of the item. Some take their name
    // before their object is there; their refusal then is only for the moment.
    void watcher_appeared(const char* owner) {
        end_cycle();
        watcher_owner = owner;
        cycle_start = std::chrono::steady_clock::now();
        retry_delay = first_retry;
        register_with_watcher();
    }

    void watcher_vanished() {
        end_cycle();
        watcher_owner.clear();
    }

    void end_cycle() {
        ++cycle;
        if (retry_source) g_source_remove(std::exchange(retry_source, 0));
    }

    // The object path form lets the watcher take our unique name as the item's service.
    void register_with_watcher() {
        struct Attempt {
            Impl* impl;
            std::uint64_t cycle;
        };
        g_dbus_connection_call(
            bus, watcher_owner.c_str(), "/StatusNotifierWatcher", watcher_name,
            "RegisterStatusNotifierItem", g_variant_new("(s)", item_path), nullptr,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable,
            [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
                const std::unique_ptr<Attempt> attempt(static_cast<Attempt*>(data));
                GError* error = nullptr;
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (reply) g_variant_unref(reply);
                if (!error) return;
                // Cancelled means the item is gone, and with it `impl`.
                const bool again = !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) &&
                                   passing_refusal(error);
                g_error_free(error);
                // A watcher that refuses for good leaves the item unseen, as none would.
                if (again) attempt->impl->retry(attempt->cycle);
            },
            new Attempt{this, cycle});
    }

    void retry(std::uint64_t of_cycle) {
        if (of_cycle != cycle || retry_source) return;
        if (std::chrono::steady_clock::now() - cycle_start > retry_span) return;
        const auto delay = retry_delay;
        retry_delay = std::min(retry_delay * 2, longest_retry);
        retry_source = g_timeout_add(
            static_cast<guint>(delay.count()),
            [](gpointer data) noexcept -> gboolean {
                auto* impl = static_cast<Impl*>(data);
                impl->retry_source = 0;
                try {
                    impl->register_with_watcher();
                } catch (...) {
                }
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // Returns a new floating value, which GDBus takes over, or null for an unknown name, which the
    // caller turns into a D-Bus error.
    GVariant* property(const char* name) const {
        const std::string_view p = name;
        if (p == "Id") return g_variant_new_string(id.c_str());
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "Title") return g_variant_new_string(text.c_str());
        if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (p == "Menu") return g_variant_new_object_path(menu_path);
        if (p == "IconPixmap") {
            // The protocol takes a list of sizes; we offer one. The element type can be left null
            // since it is taken from that single child.
            GVariant* one = pixmap();
            return g_variant_new_array(nullptr, &one, 1);
        }
        if (p == "ToolTip") {
            // The tooltip's own icon list is empty, so its type has to be spelled out: there is no
            // element to infer it from. The builder is used up by g_variant_new.
            GVariantBuilder no_icons;
            g_variant_builder_init(&no_icons, G_VARIANT_TYPE("a(iiay)"));
            return g_variant_new("(sa(iiay)ss)", "", &no_icons, text.c_str(), "");
        }
        return nullptr;
    }

    GVariant* pixmap() const {
        // The bytes are copied into the variant, so a reply still being sent is not changed by a
        // later set_image.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(),
                                                    sizeof(std::uint8_t));
        GVariant* fields[] = {g_variant_new_int32(TrayImage::width),
                              g_variant_new_int32(TrayImage::height), bytes};
        return g_variant_new_tuple(fields, 3);
    }

    void on_method(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // Only the primary activation acts; hosts open the menu on a right click themselves.
        if (std::string_view(method) != "Activate" || !on_click) return;
        gint32 x = 0, y = 0;
        g_variant_get(parameters, "(ii)", &x, &y);
        // The pointer is where the user just clicked. Some hosts report a point relative to their
        // own applet instead of the screen; theirs is the fallback.
        const auto at =
            pointer_on_screen().value_or(std::pair{static_cast<double>(x), static_cast<double>(y)});
        on_click(TrayEvent{TrayEventKind::click, MouseButton::left, ButtonState::released, at.first,
                           at.second});
    }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() = default;

Result<std::unique_ptr<Tray>>
Tray::create(std::string id, const std::vector<std::pair<std::string, std::string>>& items,
             ItemHandler on_item, ClickHandler on_click) {
    auto impl = std::make_unique<Impl>();
    impl->id = std::move(id);
    impl->on_click = std::move(on_click);

    GError* error = nullptr;
    impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!impl->bus) {
        // No session bus means no tray host either; the application runs on without the item.
        g_error_free(error);
        return std::unique_ptr<Tray>(new Tray(std::move(impl)));
    }
    auto menu = TrayMenu::create(menu_path, items, std::move(on_item));
    if (!menu) return fail(menu.error());
    impl->menu = std::move(*menu);

    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) noexcept {
            try {
                static_cast<Impl*>(data)->on_method(method, parameters, invocation);
            } catch (...) {
            }
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
           GError** failure, gpointer data) noexcept -> GVariant* {
            GVariant* value = nullptr;
            try {
                value = static_cast<const Impl*>(data)->property(name);
            } catch (...) {
            }
            if (!value)
                g_set_error(failure, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY,
                            "No such property: %s", name);
            return value;
        },
        nullptr,
        {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(item_xml, nullptr);
    impl->object_id = g_dbus_connection_register_object(impl->bus, item_path, node->interfaces[0],
                                                        &vtable, impl.get(), nullptr, &error);
    g_dbus_node_info_unref(node);
    if (!impl->object_id) {
        g_error_free(error);
        return fail(create_failure);
    }
    impl->cancellable = g_cancellable_new();
    impl->watch_id = g_bus_watch_name_on_connection(
        impl->bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) noexcept {
            try {
                static_cast<Impl*>(data)->watcher_appeared(owner);
            } catch (...) {
            }
        },
        [](GDBusConnection*, const gchar*, gpointer data) noexcept {
            static_cast<Impl*>(data)->watcher_vanished();
        },
        impl.get(), nullptr);
    return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

// Compares the converted pixels and stays silent when nothing changed, so repeated updates do not
// make hosts redraw. A fully transparent black first image equals the initial state and sends no
// signal.
Result<void> Tray::set_image(const TrayImage& image) {
    const auto argb = network_argb(image);
    if (argb == impl_->argb) return {};
    impl_->argb = argb;
    impl_->emit("NewIcon");
    return {};
}

Result<void> Tray::set_tooltip(std::string_view text) {
    if (text == impl_->text) return {};
    impl_->text = std::string(text);
    // The one text serves both ToolTip and Title, so both changes are announced.
    impl_->emit("NewToolTip");
    impl_->emit("NewTitle");
    return {};
}

} // namespace vornatil
