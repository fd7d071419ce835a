/*
 * Draws the 32 x 32 window icon at compile time and hands it to GTK as the default for windows.
 * square_coverage supplies the alpha of a pixel, draw adds the colours, and both public functions
 * use the one constant array.
 */
#include "desktop/shell/window_icon.hpp"

#include <cmath>
#include <gtk/gtk.h>

namespace vornatil {

namespace {

constexpr int size = 32;

// Distance-based coverage of a rounded square with corner radius 7 and a 1 px inset.
constexpr double square_coverage(int x, int y) {
    // Measures from the pixel centre to the nearest point of the inner square from 8 to 24. Pixel
    // (3,3) has dx = dy = 4.5, squared distance 40.5, within 42.25: full. Pixel (3,2) gives 50.5,
    // within 56.25: half. Pixel (1,1) gives 84.5: empty.
    const double cx = x + 0.5, cy = y + 0.5;
    const double lo = 1.0 + 7.0, hi = 31.0 - 7.0;
    const double dx = cx < lo ? lo - cx : (cx > hi ? cx - hi : 0.0);
    const double dy = cy < lo ? lo - cy : (cy > hi ? cy - hi : 0.0);
    if (cx < 1.0 || cx > 31.0 || cy < 1.0 || cy > 31.0) return 0.0;
    const double d2 = dx * dx + dy * dy;
    return d2 <= 6.5 * 6.5 ? 1.0 : (d2 <= 7.5 * 7.5 ? 0.5 : 0.0);
}

constexpr std::array<std::uint8_t, size * size * 4> draw() {
    std::array<std::uint8_t, size * size * 4> pixels{};
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double cover = square_coverage(x, y);
            std::uint8_t r = 0xF4, g = 0xF1, b = 0xEA; // light paper
            // The red mark: a bar of remaining quota across the lower half.
            if (y >= 18 && y <= 22 && x >= 7 && x <= 24) r = 0xD2, g = 0x3C, b = 0x32;
            // A dark bar of 11 x 5 pixels above the red one of 18 x 5. They share no rows, so the
            // order of the two tests does not matter.
            if (y >= 9 && y <= 13 && x >= 7 && x <= 17) r = 0x3A, g = 0x3F, b = 0x46;
            const int at = (y * size + x) * 4;
            pixels[at] = r;
            pixels[at + 1] = g;
            pixels[at + 2] = b;
            // Half coverage becomes 127, as 127.5 is cut off. The colours are not multiplied by
            // alpha, which is what GdkPixbuf expects.
            pixels[at + 3] = static_cast<std::uint8_t>(cover * 255.0);
        }
    }
    return pixels;
}

constexpr auto icon_pixels = draw();

} // namespace

const std::array<std::uint8_t, 32 * 32 * 4>& window_icon_rgba() {
    return icon_pixels;
}

void set_default_window_icon() {
    // The pixbuf borrows these bytes without a free function, so they need static storage: GTK
    // keeps using them after this function returns.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon_pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 size, size, size * 4, nullptr, nullptr);
    if (!pixbuf) return;
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
}

} // namespace vornatil
