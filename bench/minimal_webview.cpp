// The smallest WebKitGTK program that shows the popup page in one window: the floor against
// which the application's start time and memory are compared. Prints a line when the page has
// loaded, and ends then when asked with --exit-when-loaded.
#include <cstdio>
#include <cstring>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: minimal_webview FILE.html [--exit-when-loaded]\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    static bool exit_when_loaded = argc > 2 && std::strcmp(argv[2], "--exit-when-loaded") == 0;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 448, 660);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         std::puts("LOADED");
                         std::fflush(stdout);
                         if (exit_when_loaded) gtk_main_quit();
                     }),
                     nullptr);
    gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
