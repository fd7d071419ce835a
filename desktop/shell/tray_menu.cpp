/*
 * Builds a flat libdbusmenu menu and exports it at a given object path. TrayMenu::create makes a
 * root, hangs one item per (id, text) pair under it and gives the root to a server. An activated
 * item reads its id from its own object data and passes it to the shared on_item handler.
 */
#include "desktop/shell/tray_menu.hpp"

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

namespace vornatil {

struct TrayMenu::Impl {
    DbusmenuServer* server = nullptr;
    DbusmenuMenuitem* root = nullptr;
    ItemHandler on_item;
};

TrayMenu::TrayMenu(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The body drops the server and the root before the member impl_ is freed, which matters because
// the items' signal handlers carry the Impl's address.
TrayMenu::~TrayMenu() {
    if (impl_->server) g_object_unref(impl_->server);
    if (impl_->root) g_object_unref(impl_->root);
}

Result<std::unique_ptr<TrayMenu>>
TrayMenu::create(const char* object_path,
                 const std::vector<std::pair<std::string, std::string>>& items,
                 ItemHandler on_item) {
    auto impl = std::make_unique<Impl>();
    impl->on_item = std::move(on_item);
    impl->root = dbusmenu_menuitem_new();
    if (!impl->root) return fail("Не удалось создать меню.");
    for (const auto& [id, text] : items) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        if (!item) return fail("Не удалось создать меню.");
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, text.c_str());
        // The item owns a copy of the id, freed with it, so the caller's list may go once create
        // returns.
        g_object_set_data_full(G_OBJECT(item), "vornatil-id", g_strdup(id.c_str()), g_free);
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         reinterpret_cast<GCallback>(
                             +[](DbusmenuMenuitem* chosen, guint, gpointer data) noexcept {
                                 auto* self = static_cast<Impl*>(data);
                                 // The lambda is called from C code and is noexcept, so an
                                 // exception leaving it would end the process; a failing handler
                                 // is dropped instead.
                                 try {
                                     const auto* chosen_id = static_cast<const char*>(
                                         g_object_get_data(G_OBJECT(chosen), "vornatil-id"));
                                     if (chosen_id && self->on_item) self->on_item(chosen_id);
                                 } catch (...) {
                                 }
                             }),
                         impl.get());
        dbusmenu_menuitem_child_append(impl->root, item);
        g_object_unref(item); // the root holds it
    }
    // The server exports itself once it has the session bus, on this thread's main context.
    impl->server = dbusmenu_server_new(object_path);
    if (!impl->server) return fail("Не удалось создать меню.");
    // The server takes its own reference to the root; ours is kept until the destructor.
    dbusmenu_server_set_root(impl->server, impl->root);
    return std::unique_ptr<TrayMenu>(new TrayMenu(std::move(impl)));
}

} // namespace vornatil
