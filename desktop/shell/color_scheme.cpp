/*
 * Keeps GTK's dark-theme preference in step with the desktop's setting, which it gets from the
 * settings portal on the session bus. One asynchronous Read fetches the present value and a signal
 * subscription brings later changes; both hand their value to apply_scheme, which takes over the
 * reference.
 */
#include "desktop/shell/color_scheme.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace vornatil {

namespace {

// org.freedesktop.appearance color-scheme: 0 no preference, 1 prefer dark, 2 prefer light.
void apply_scheme(GVariant* value) {
    // The value may arrive inside one or more variants. Each inner value has its own reference, so
    // the outer one can be released first.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    if (!value) return;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        // Only 1 turns the dark theme on; 0, 2 and other numbers turn it off.
        const bool dark = g_variant_get_uint32(value) == 1;
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark,
                     nullptr);
    }
    g_variant_unref(value);
}

} // namespace

void follow_desktop_color_scheme() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Without a session bus the GTK setting stays as it is.
    if (!bus) return;
    // Asynchronous, so a slow portal does not hold up the caller; the call gives up after 2000 ms
    // and does not start the portal itself.
    g_dbus_connection_call(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Settings", "Read",
        g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) noexcept {
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            if (!reply) return;
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            g_variant_unref(reply);
            apply_scheme(value);
        },
        nullptr);
    g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
        "/org/freedesktop/portal/desktop", "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer) noexcept {
            const gchar* ns = nullptr;
            const gchar* key = nullptr;
            GVariant* value = nullptr;
            // The two strings are borrowed from `parameters`, but `value` is a new reference, so
            // both branches below must dispose of it.
            g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
            if (g_strcmp0(key, "color-scheme") == 0)
                apply_scheme(value);
            else if (value)
                g_variant_unref(value);
        },
        nullptr, nullptr);
    // The connection stays open for the subscription, for the life of the process.
}

} // namespace vornatil
