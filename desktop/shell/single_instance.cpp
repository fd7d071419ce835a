/*
 * Claims a well-known name on the session bus so that a later start can hand its arguments to the
 * running process. claim() connects, exports the Activate object, asks for the name, and then
 * either keeps the Impl as owner or calls Activate on the present owner. In the owner, the
 * exported method passes what arrives to on_second_start. The Impl's raw address is that method's
 * user data, so the Impl has to live as long as the registration.
 */
#include "desktop/shell/single_instance.hpp"

#include <gio/gio.h>

namespace vornatil {

namespace {

// The interface name must equal application_id, because the hand-over call uses that one string as
// both bus name and interface. The two arguments must stay in step with the (as&s) read below and
// the (ass) sent.
constexpr const char* introspection = R"(<node>
  <interface name='dev.vornatil.desktop.quota.monitor'>
    <method name='Activate'>
      <arg type='as' name='arguments' direction='in'/>
      <arg type='s' name='workingDirectory' direction='in'/>
    </method>
  </interface>
</node>)";

// Without this flag the bus would queue a second start behind the owner instead of refusing it at
// once.
constexpr guint32 request_do_not_queue = 4;
constexpr guint32 reply_primary_owner = 1;
constexpr guint32 reply_already_owner = 4;

} // namespace

struct SingleInstance::Impl {
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;
    std::function<void(std::vector<std::string>, std::string)> on_second_start;

    // Unregistering comes before the connection is released, since it needs the connection and
    // stops calls that carry this Impl's address. The checks cover a claim that stopped early.
    ~Impl() {
        if (registration) g_dbus_connection_unregister_object(connection, registration);
        if (node) g_dbus_node_info_unref(node);
        if (connection) g_object_unref(connection);
    }
};

// Puts a slash in front and turns dots into slashes, so "a.b" gives "/a/b". Other characters pass
// unchanged: a hyphen in the id would give a path that D-Bus does not accept.
std::string object_path_for(std::string_view id) {
    std::string path = "/";
    for (char c : id)
        path += c == '.' ? '/' : c;
    return path;
}

SingleInstance::~SingleInstance() = default;

std::unique_ptr<SingleInstance>
SingleInstance::claim(const std::vector<std::string>& args, const std::string& working_directory,
                      std::function<void(std::vector<std::string>, std::string)> on_second_start) {
    std::unique_ptr<SingleInstance> instance(new SingleInstance());
    auto impl = std::make_unique<Impl>();
    impl->on_second_start = std::move(on_second_start);
    const std::string name(application_id);
    const std::string path = object_path_for(application_id);

    GError* error = nullptr;
    impl->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!impl->connection) {
        g_clear_error(&error);
        return instance; // alone
    }

    // The object is there before the name, so a second start never finds the name without it.
    impl->node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) noexcept {
            auto* self = static_cast<Impl*>(data);
            (void)sender;
            if (g_strcmp0(method, "Activate") != 0) {
                g_dbus_method_invocation_return_dbus_error(
                    invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
                return;
            }
            std::vector<std::string> arguments;
            GVariantIter* iter = nullptr;
            const gchar* cwd = nullptr;
            g_variant_get(parameters, "(as&s)", &iter, &cwd);
            const gchar* item = nullptr;
            while (g_variant_iter_next(iter, "&s", &item))
                arguments.emplace_back(item);
            g_variant_iter_free(iter);
            const std::string directory = cwd ? cwd : "";
            // The reply goes out before the callback runs, so the second process, blocked in its
            // synchronous call, does not wait for our handler's work.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            try {
                if (self->on_second_start) self->on_second_start(std::move(arguments), directory);
            } catch (...) {
            }
        },
        nullptr,
        nullptr,
        {}};
    impl->registration =
        g_dbus_connection_register_object(impl->connection, path.c_str(), impl->node->interfaces[0],
                                          &vtable, impl.get(), nullptr, &error);
    g_clear_error(&error);

    GVariant* reply = g_dbus_connection_call_sync(
        impl->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), request_do_not_queue),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return instance; // alone
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result == reply_primary_owner || result == reply_already_owner) {
        instance->role_ = InstanceRole::primary;
        // Moving the pointer leaves the Impl at the address registered above. On the other paths
        // it is destroyed on return, which withdraws the object.
        instance->impl_ = std::move(impl);
        return instance;
    }

    // Someone else holds the name: hand our start over to it.
    GVariantBuilder builder;
    // D-Bus strings must be valid UTF-8, so an argument that is not is left out and later ones
    // move up: of three with a bad second, two arrive. A bad working directory is sent as an empty
    // string.
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& arg : args)
        if (g_utf8_validate(arg.c_str(), -1, nullptr))
            g_variant_builder_add(&builder, "s", arg.c_str());
    const std::string cwd =
        g_utf8_validate(working_directory.c_str(), -1, nullptr) ? working_directory : std::string();
    GVariant* done =
        g_dbus_connection_call_sync(impl->connection, name.c_str(), path.c_str(), name.c_str(),
                                    "Activate", g_variant_new("(ass)", &builder, cwd.c_str()),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (done) {
        g_variant_unref(done);
        instance->role_ = InstanceRole::handed_over;
    } else {
        g_clear_error(&error); // the running instance does not answer: run on our own
    }
    return instance;
}

} // namespace vornatil
