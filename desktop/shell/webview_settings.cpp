#include "desktop/shell/webview_settings.hpp"

#include <cstdlib>

namespace vornatil {

void prepare_web_environment() {
    // Our page's heap is a few megabytes, which one marking thread collects in milliseconds. By
    // default the engine wakes a helper thread per core at every collection: on fifteen cores
    // that was most of the web process's wakeups while the popup was shown, and half of them
    // while it was hidden.
    setenv("JSC_numberOfGCMarkers", "1", 0);
    // The page's scripts run for milliseconds at a publish: interpreted, they took no more of the
    // web process's time than compiled (half a second in its first twelve, either way), while the
    // compilers' code and what they made were some eight megabytes of the shown web process. It
    // also leaves that process, which renders text from the services, no memory both writable and
    // executable.
    setenv("JSC_useJIT", "0", 0);
    // Our pages are painted on the CPU (see apply_view_settings), so the renderer that takes
    // GPU buffers from the web process has nothing to show. Left on, it brings up the GL driver
    // in this process all the same: with software GL, fifteen threads and a few megabytes.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

WebKitWebContext* new_web_context() {
    // The web process reads the whole of its /proc/self/smaps at every check of its own
    // footprint: tens of milliseconds each time, every 30 s by default. Our one page keeps a
    // steady size, so ten minutes still catches it growing.
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, 600);
    auto* context = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    return context;
}

void apply_view_settings(WebKitWebView* view) {
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // Our pages are small and flat: painted on the CPU they cost a repaint of what changed,
    // where GL compositing (software GL on many desktops) wakes a pool of raster threads and
    // holds a GL context for every frame, however little moved.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

} // namespace vornatil
