#include "desktop/shell/tray.hpp"

#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vornatil {

namespace {

// GTK signals take untyped function pointers; our handlers are captureless noexcept lambdas.
template <class F> GCallback callback(F handler) {
    return reinterpret_cast<GCallback>(+handler);
}

// The few entry points of the indicator library we call; its C API takes plain GObjects.
struct IndicatorApi {
    void* library = nullptr;
    GObject* (*create)(const char* id, const char* icon, int category) = nullptr;
    void (*set_status)(GObject*, int status) = nullptr;
    void (*set_menu)(GObject*, GtkMenu*) = nullptr;
    void (*set_icon_full)(GObject*, const char* icon, const char* description) = nullptr;
    void (*set_title)(GObject*, const char* title) = nullptr;
    void (*set_secondary_target)(GObject*, GtkWidget*) = nullptr;

    bool load() {
        for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
            library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (library) break;
        }
        if (!library) return false;
        const auto bind = [this](auto& slot, const char* symbol) {
            slot =
                reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library, symbol));
            return slot != nullptr;
        };
        return bind(create, "app_indicator_new") && bind(set_status, "app_indicator_set_status") &&
               bind(set_menu, "app_indicator_set_menu") &&
               bind(set_icon_full, "app_indicator_set_icon_full") &&
               bind(set_title, "app_indicator_set_title") &&
               bind(set_secondary_target, "app_indicator_set_secondary_activate_target");
    }
};

constexpr int category_application_status = 0;
constexpr int status_active = 1;

const char* create_failure = "Не удалось создать значок в трее.";

} // namespace

struct Tray::Impl {
    IndicatorApi api;
    GObject* indicator = nullptr;
    GtkWidget* menu = nullptr;
    ItemHandler on_item;
    std::string folder;
    std::string current_icon;
    unsigned long counter = 0;
    std::vector<std::unique_ptr<std::string>> item_ids; // owned by the menu's handlers
};

Result<std::string> tray_icon_folder() {
    std::vector<std::string> candidates;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
        candidates.push_back(std::string(runtime) + "/vornatil");
    const char* tmp = std::getenv("TMPDIR");
    candidates.push_back(std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/vornatil-" +
                         std::to_string(getuid()));
    for (const auto& folder : candidates) {
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) continue;
        struct stat info {};
        // A folder someone else made, or one others can write, could swap our icon files.
        if (lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid() &&
            (info.st_mode & 0077) == 0)
            return folder;
    }
    return fail(create_failure);
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
    if (!impl_->current_icon.empty()) unlink(impl_->current_icon.c_str());
    if (impl_->indicator) g_object_unref(impl_->indicator);
    if (impl_->menu) gtk_widget_destroy(impl_->menu);
    // The library stays loaded: its types are registered with GObject for the process.
}

Result<std::unique_ptr<Tray>>
Tray::create(std::string id, const std::vector<std::pair<std::string, std::string>>& items,
             ItemHandler on_item) {
    auto impl = std::make_unique<Impl>();
    if (!impl->api.load()) return fail(create_failure);
    auto folder = tray_icon_folder();
    if (!folder) return fail(folder.error());
    impl->folder = *folder;
    impl->on_item = std::move(on_item);

    impl->menu = gtk_menu_new();
    g_object_ref_sink(impl->menu);
    GtkWidget* first = nullptr;
    for (const auto& [item_id, text] : items) {
        GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
        if (!item) return fail("Не удалось создать меню.");
        impl->item_ids.push_back(std::make_unique<std::string>(item_id));
        g_object_set_data(G_OBJECT(item), "vornatil-impl", impl.get());
        g_signal_connect(
            item, "activate", callback([](GtkMenuItem* widget, gpointer data) noexcept {
                auto* self =
                    static_cast<Impl*>(g_object_get_data(G_OBJECT(widget), "vornatil-impl"));
                try {
                    if (self->on_item) self->on_item(*static_cast<std::string*>(data));
                } catch (...) {
                }
            }),
            impl->item_ids.back().get());
        gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), item);
        gtk_widget_show(item);
        if (!first) first = item;
    }

    impl->indicator = impl->api.create(id.c_str(), "", category_application_status);
    if (!impl->indicator) return fail(create_failure);
    impl->api.set_menu(impl->indicator, GTK_MENU(impl->menu));
    if (first) impl->api.set_secondary_target(impl->indicator, first);
    impl->api.set_status(impl->indicator, status_active);
    return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Result<void> Tray::set_image(const TrayImage& image) {
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, TrayImage::width,
                                 TrayImage::height, TrayImage::width * 4, nullptr, nullptr);
    if (!pixbuf) return fail(create_failure);
    const std::string path = impl_->folder + "/quota-" + std::to_string(getpid()) + "-" +
                             std::to_string(++impl_->counter) + ".png";
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (error) g_error_free(error);
    if (!saved) return fail(create_failure);
    impl_->api.set_icon_full(impl_->indicator, path.c_str(), "Vornatil");
    if (!impl_->current_icon.empty()) unlink(impl_->current_icon.c_str());
    impl_->current_icon = path;
    return {};
}

Result<void> Tray::set_tooltip(std::string_view text) {
    impl_->api.set_title(impl_->indicator, std::string(text).c_str());
    return {};
}

} // namespace vornatil
