#include "desktop/state/tray_icon.hpp"

#include <string>

namespace vornatil {

namespace {

// 3 x 5 glyphs; each row a mask with 4 the left column and 1 the right.
constexpr std::uint8_t tray_digit_font[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};
constexpr std::uint8_t minus_glyph[5] = {0, 0, 7, 0, 0};

constexpr std::uint8_t background[4] = {42, 57, 51, 255};
constexpr std::uint8_t foreground[4] = {245, 245, 240, 255};

constexpr int side = 32;
constexpr int text_top = 8;

// Out-of-image pixels are dropped, so text wider than the icon is cut at its edge.
void put(TrayImage& image, int x, int y, const std::uint8_t (&colour)[4]) {
    if (x < 0 || y < 0 || x >= side || y >= side) return;
    auto* p = &image.rgba[static_cast<std::size_t>((y * side + x) * 4)];
    for (int k = 0; k < 4; ++k)
        p[k] = colour[k];
}

} // namespace

TrayImage render_tray_icon(std::optional<std::uint32_t> value) {
    TrayImage image;
    for (int y = 1; y <= 30; ++y) {
        const bool edge_row = y <= 2 || y >= 29;
        for (int x = edge_row ? 3 : 1; x <= (edge_row ? 28 : 30); ++x)
            put(image, x, y, background);
    }

    const std::string text = value ? std::to_string(*value) : "--";
    const int n = static_cast<int>(text.size());
    const int scale = n == 3 ? 2 : 3;
    const int width = scale * (4 * n - 1);
    // Floor division: a text wider than the icon starts left of column 0.
    const int x0 = (side - width) >= 0 ? (side - width) / 2 : -((width - side + 1) / 2);
    for (int i = 0; i < n; ++i) {
        const std::uint8_t* glyph = text[i] == '-' ? minus_glyph : tray_digit_font[text[i] - '0'];
        for (int r = 0; r < 5; ++r)
            for (int c = 0; c < 3; ++c) {
                if (!(glyph[r] & (4 >> c))) continue;
                const int left = x0 + (4 * i + c) * scale, top = text_top + r * scale;
                for (int dy = 0; dy < scale; ++dy)
                    for (int dx = 0; dx < scale; ++dx) {
                        // Too wide a text is cut at the square, so the frame stays clear.
                        const int x = left + dx;
                        if (x >= 1 && x <= 30) put(image, x, top + dy, foreground);
                    }
            }
    }
    return image;
}

} // namespace vornatil
