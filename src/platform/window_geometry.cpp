#include "platform/window_geometry.hpp"

#include <cstdint>

namespace kv {

namespace {

int scaled(int value, unsigned by, unsigned over) {
    if (over == 0) over = 96;
    // Rounded to the nearest, halves away from zero, as Windows' MulDiv does.
    const std::int64_t n = std::int64_t(value) * std::int64_t(by);
    const std::int64_t d = std::int64_t(over);
    return int(n >= 0 ? (n + d / 2) / d : -((-n + d / 2) / d));
}

WindowOpening sized_for(int x, int y, int width, int height, unsigned dpi, const FrameFor& frame) {
    const ScreenRect f = frame(to_pixels(width, dpi), to_pixels(height, dpi), dpi);
    return {ScreenRect{x, y, x + f.width(), y + f.height()}, dpi};
}

}  // namespace

int to_pixels(int logical, unsigned dpi) {
    return scaled(logical, dpi ? dpi : 96, 96);
}

int to_logical(int pixels, unsigned dpi) {
    return scaled(pixels, 96, dpi ? dpi : 96);
}

WindowOpening opening_at(int x, int y, int width, int height, const DpiAt& dpi_at,
                         const FrameFor& frame) {
    const unsigned corner = dpi_at(ScreenRect{x, y, x + 1, y + 1});
    WindowOpening first = sized_for(x, y, width, height, corner, frame);
    const unsigned under = dpi_at(first.outer);
    if (under == corner) return first;
    // Sized for the corner's monitor, the window would stand mostly on another one, which then
    // gives it its DPI. Where the two sizes disagree about that (a window across the seam of two
    // monitors), the second is taken: Windows places it by that rectangle.
    return sized_for(x, y, width, height, under, frame);
}

}  // namespace kv
