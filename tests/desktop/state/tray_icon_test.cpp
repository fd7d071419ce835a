/*
 * Compares the 32 by 32 RGBA pictures from render_tray_icon with pictures worked out here. Pixels
 * are first reduced to three classes, and a colour beyond those fails the test. Short texts are
 * checked twice, against a second drawing of the glyphs and against text bounds written by hand,
 * so a layout mistake shared by both drawings still shows. For wide values the checks cover the
 * pixels outside the frame and the equality of two renderings.
 */
#include "desktop/state/tray_icon.hpp"

#include <gtest/gtest.h>
#include <set>

namespace vornatil {
namespace {

enum class Px { clear, back, text };

Px at(const TrayImage& image, int x, int y) {
    // Four bytes per pixel, row after row: x 5, y 14 starts at byte (14 * 32 + 5) * 4 = 1812. Both
    // coordinates must lie in 0 to 31.
    const auto* p = &image.rgba[static_cast<std::size_t>((y * 32 + x) * 4)];
    if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0) return Px::clear;
    if (p[0] == 42 && p[1] == 57 && p[2] == 51 && p[3] == 255) return Px::back;
    if (p[0] == 245 && p[1] == 245 && p[2] == 240 && p[3] == 255) return Px::text;
    // Records a failure without stopping, so the test fails even where the caller expected clear.
    ADD_FAILURE() << "unexpected colour at " << x << "," << y;
    return Px::clear;
}

bool in_frame(int x, int y) {
    if (x < 1 || x > 30 || y < 1 || y > 30) return false;
    // Cuts a 2 by 2 notch from each corner: rows 1, 2, 29 and 30 lose columns 1, 2, 29 and 30.
    if ((y <= 2 || y >= 29) && (x < 3 || x > 28)) return false;
    return true;
}

// The expected picture from the glyph masks, drawn independently of the renderer's loops.
std::set<std::pair<int, int>> text_pixels(const std::string& text) {
    static const int font[10][5] = {
        {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
        {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};
    const int n = static_cast<int>(text.size());
    // Three characters at scale 3 would need 33 columns, one too many, so they drop to 2. The
    // layout holds for one to three characters.
    const int s = n == 3 ? 2 : 3;
    // Glyphs are 3 cells wide with 1 empty cell between them. "42" spans 7 cells or 21 pixels, so
    // x0 is 11 / 2 = 5 and the last column is 25.
    const int x0 = (32 - s * (4 * n - 1)) / 2;
    std::set<std::pair<int, int>> pixels;
    for (int i = 0; i < n; ++i)
        for (int r = 0; r < 5; ++r)
            for (int c = 0; c < 3; ++c) {
                // A dash fills the middle row alone. Other characters must be digits, as they
                // index the font.
                const int mask = text[i] == '-' ? (r == 2 ? 7 : 0) : font[text[i] - '0'][r];
                // Bit 4 is the left column: mask 6 fills columns 0 and 1.
                if (!(mask & (4 >> c))) continue;
                for (int dy = 0; dy < s; ++dy)
                    for (int dx = 0; dx < s; ++dx)
                        pixels.insert({x0 + (4 * i + c) * s + dx, 8 + r * s + dy});
            }
    return pixels;
}

void expect_picture(const TrayImage& image, const std::string& text) {
    const auto pixels = text_pixels(text);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const Px want = pixels.contains({x, y}) ? Px::text
                            : in_frame(x, y)        ? Px::back
                                                    : Px::clear;
            ASSERT_EQ(at(image, x, y), want) << text << " at " << x << "," << y;
        }
}

// Columns and rows that carry text, as the placement table gives them.
std::pair<std::pair<int, int>, std::pair<int, int>> text_box(const TrayImage& image) {
    // The box starts inverted, so an image without text gives {32, -1} and matches no table row.
    int x_min = 32, x_max = -1, y_min = 32, y_max = -1;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            if (at(image, x, y) == Px::text) {
                x_min = std::min(x_min, x), x_max = std::max(x_max, x);
                y_min = std::min(y_min, y), y_max = std::max(y_max, y);
            }
    return {{x_min, x_max}, {y_min, y_max}};
}

TEST(TrayIcon, DrawsThePlacementTable) {
    struct Case {
        std::optional<std::uint32_t> value;
        std::string text;
        std::pair<int, int> columns, rows;
    };
    const Case cases[] = {
        {std::nullopt, "--", {5, 25}, {14, 16}},
        {7, "7", {11, 19}, {8, 22}},
        {0, "0", {11, 19}, {8, 22}},
        {42, "42", {5, 25}, {8, 22}},
        {99, "99", {5, 25}, {8, 22}},
        {100, "100", {5, 26}, {8, 17}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const TrayImage image = render_tray_icon(c.value);
        expect_picture(image, c.text);
        EXPECT_EQ(text_box(image), std::make_pair(c.columns, c.rows));
    }
    // "--": two bars of 9 x 3 with a gap between them.
    const TrayImage none = render_tray_icon(std::nullopt);
    EXPECT_EQ(at(none, 13, 15), Px::text);
    EXPECT_EQ(at(none, 14, 15), Px::back);
    EXPECT_EQ(at(none, 16, 15), Px::back);
    EXPECT_EQ(at(none, 17, 15), Px::text);
}

TEST(TrayIcon, WideValuesStayInsideTheImage) {
    // Every write lands in the 4096 bytes; a stray one would show as a wrong colour or a
    // sanitizer report. The frame and notches stay as they are.
    for (std::uint32_t value : {1000u, 65535u, 4294967295u}) {
        SCOPED_TRACE(value);
        const TrayImage image = render_tray_icon(value);
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                if (!in_frame(x, y)) {
                    EXPECT_EQ(at(image, x, y), Px::clear);
                }
        EXPECT_EQ(render_tray_icon(value).rgba, image.rgba);
    }
}

} // namespace
} // namespace vornatil
