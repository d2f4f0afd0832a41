// A window's size saved in logical pixels and opened on screens whose monitors have DPIs of their
// own: what is saved at one start is what the next start opens with, on either monitor.
#include "platform/window_geometry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kv {
namespace {

// Two monitors side by side, as a PC with a laptop screen and an office monitor has them.
struct Pair {
    unsigned left_dpi;
    unsigned right_dpi;
    ScreenRect left{0, 0, 1920, 1080};
    ScreenRect right{1920, 0, 3840, 1080};

    // The monitor a rectangle mostly lies on, as Windows picks it; the nearest when none.
    unsigned dpi_at(const ScreenRect& r) const {
        auto overlap = [&](const ScreenRect& m) {
            const int w = std::min(r.right, m.right) - std::max(r.left, m.left);
            const int h = std::min(r.bottom, m.bottom) - std::max(r.top, m.top);
            return w > 0 && h > 0 ? long(w) * h : 0L;
        };
        const long on_left = overlap(left);
        const long on_right = overlap(right);
        if (on_left == 0 && on_right == 0) return r.left < right.left ? left_dpi : right_dpi;
        return on_left >= on_right ? left_dpi : right_dpi;
    }
};

// A frame that grows with the DPI, as Windows' does: borders of 8 and a caption of 31 logical
// pixels.
ScreenRect frame(int width, int height, unsigned dpi) {
    const int border = to_pixels(8, dpi);
    const int caption = to_pixels(31, dpi);
    return ScreenRect{-border, -(border + caption), width + border, height + border};
}

// What the window's frame leaves inside `outer`: its client area, in pixels.
ScreenRect client_of(const ScreenRect& outer, unsigned dpi) {
    const ScreenRect f = frame(0, 0, dpi);
    return ScreenRect{outer.left - f.left, outer.top - f.top, outer.right - f.right,
                      outer.bottom - f.bottom};
}

TEST(WindowGeometry, PixelsAndLogicalPixelsRoundToTheNearest) {
    struct Case {
        int logical;
        unsigned dpi;
        int pixels;
    };
    const std::vector<Case> cases = {
        {1280, 96, 1280}, {1280, 120, 1600}, {1280, 144, 1920}, {1280, 192, 2560},
        {853, 144, 1280}, {1, 144, 2},       {3, 120, 4},       {0, 192, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_pixels(c.logical, c.dpi), c.pixels) << c.logical << " at " << c.dpi;
    }
    EXPECT_EQ(to_logical(1920, 144), 1280);
    EXPECT_EQ(to_logical(1281, 144), 854);  // 853.9
    EXPECT_EQ(to_logical(1600, 120), 1280);
    EXPECT_EQ(to_logical(100, 0), 100) << "no DPI is read as 100 %";
}

// Saved, opened, saved again, at every pair of DPIs and on either monitor: the same size in
// logical pixels and the same corner every time, and the window sized for the monitor it stands
// on. Opening with the wrong monitor's DPI shrinks or grows the window at every start.
TEST(WindowGeometry, SaveThenOpenIsAFixedPointOnEitherMonitor) {
    const unsigned dpis[] = {96, 120, 144, 192};
    struct Spot {
        const char* name;
        int x;
        int y;
    };
    const Spot spots[] = {
        {"left", 200, 120}, {"right", 2100, 120}, {"right, near the seam", 1930, 0}};
    struct Size {
        int width;
        int height;
    };
    const Size sizes[] = {{1280, 820}, {1024, 680}, {1001, 677}};
    for (unsigned a : dpis) {
        for (unsigned b : dpis) {
            const Pair screens{a, b};
            auto dpi_at = [&](const ScreenRect& r) { return screens.dpi_at(r); };
            for (const Spot& spot : spots) {
                for (const Size& size : sizes) {
                    SCOPED_TRACE(std::to_string(a) + "/" + std::to_string(b) + " DPI, " +
                                 spot.name + ", " + std::to_string(size.width) + "x" +
                                 std::to_string(size.height));
                    int width = size.width;
                    int height = size.height;
                    for (int start = 0; start < 3; ++start) {
                        const WindowOpening open =
                            opening_at(spot.x, spot.y, width, height, dpi_at, frame);
                        // Windows gives the window the DPI of the monitor it mostly covers.
                        const unsigned got = screens.dpi_at(open.outer);
                        ASSERT_EQ(open.dpi, got) << "sized for another monitor's DPI";
                        EXPECT_EQ(open.outer.left, spot.x);
                        EXPECT_EQ(open.outer.top, spot.y);
                        // What the next save writes.
                        const ScreenRect client = client_of(open.outer, got);
                        ASSERT_EQ(to_logical(client.width(), got), size.width);
                        ASSERT_EQ(to_logical(client.height(), got), size.height);
                        width = to_logical(client.width(), got);
                        height = to_logical(client.height(), got);
                    }
                }
            }
        }
    }
}

// A window whose corner is on one monitor but which stands mostly on the other is sized with the
// other's DPI; the one whose corner lies on no monitor with the nearest one's.
TEST(WindowGeometry, TheMonitorIsTheOneTheWindowMostlyCovers) {
    const Pair screens{96, 192};
    auto dpi_at = [&](const ScreenRect& r) { return screens.dpi_at(r); };
    struct Case {
        const char* name;
        int x;
        unsigned dpi;
    };
    const std::vector<Case> cases = {
        {"corner and most of it on the left", 100, 96},
        {"corner on the left, most of it on the right", 1900, 192},
        {"all of it on the right", 2500, 192},
    };
    for (const Case& c : cases) {
        const WindowOpening open = opening_at(c.x, 100, 800, 600, dpi_at, frame);
        EXPECT_EQ(open.dpi, c.dpi) << c.name;
        EXPECT_EQ(open.outer.width(), frame(to_pixels(800, c.dpi), 0, c.dpi).width()) << c.name;
    }
}

}  // namespace
}  // namespace kv
