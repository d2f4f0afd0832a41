// A window's size kept in logical pixels and opened in screen pixels, on screens whose monitors
// may each have their own DPI. Pure arithmetic: the backend says what its monitors and window
// frames are.
#pragma once

#include <functional>

namespace kv {

// A rectangle in screen pixels; right and bottom are past the last pixel.
struct ScreenRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool operator==(const ScreenRect&) const = default;
};

// The pixels `logical` takes at `dpi` (96 is 100 %), and back; both round to the nearest pixel.
// At 96 DPI or more, a logical size taken to pixels and back is the same size again.
int to_pixels(int logical, unsigned dpi);
int to_logical(int pixels, unsigned dpi);

struct WindowOpening {
    ScreenRect outer;   // the whole window, frame and all
    unsigned dpi = 96;  // the DPI its client area was sized for
};

// The DPI of the monitor a rectangle mostly lies on (the nearest one when it lies on none).
using DpiAt = std::function<unsigned(const ScreenRect& area)>;
// The outer size of a window whose client area is `width` × `height` screen pixels at `dpi`, as
// a rectangle from (0, 0) outwards: left and top are zero or below.
using FrameFor = std::function<ScreenRect(int width, int height, unsigned dpi)>;

// Where a window saved with its top-left corner at (`x`, `y`) and a client area of `width` ×
// `height` logical pixels opens: sized with the DPI of the monitor it will stand on, so that the
// size saved next time is the size saved this time. That monitor is the one under the rectangle
// the window takes, which depends on the DPI it is sized for: the corner's monitor first, then
// the one the rectangle so sized mostly covers.
WindowOpening opening_at(int x, int y, int width, int height, const DpiAt& dpi_at,
                         const FrameFor& frame);

}  // namespace kv
