// Integer scaling of the game's picture: which factor the window gets, where
// the picture lies in the window, and the pixels blown up nearest-neighbour
// (every pixel an N x N block, nothing blurred). No SDL in here.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/canvas.h"

namespace plat {

// The largest factor up to `wanted` (at least 1) at which a picture of
// w x h fits an area of area_w x area_h.
int FitScale(int wanted, int w, int h, int area_w, int area_h);

// The desktop's own scale: GDK_SCALE when it holds a whole number from 1
// up, else its resolution / 96 rounded down (the X resource Xft.dpi, or
// the monitor's on Windows; 0: not known); never below 1.
int DesktopScale(const char* gdk_scale, int dpi);

// Where the picture lies in the window: each logical pixel an N x N block,
// its top-left corner at (x, y) of the window.
struct Layout {
  int scale = 1;
  int x = 0, y = 0;
  int w = 0, h = 0;  // the picture's logical size

  // The window rectangle that shows the logical rectangle r.
  Rect ToWindow(const Rect& r) const {
    return {x + r.x * scale, y + r.y * scale, r.w * scale, r.h * scale};
  }
  // The logical pixel under a window position; positions beside the
  // picture map beside it (rounded down, so never into it).
  int LogicalX(int wx) const { return FloorDiv(wx - x, scale); }
  int LogicalY(int wy) const { return FloorDiv(wy - y, scale); }
  bool Inside(int wx, int wy) const {
    const int lx = LogicalX(wx), ly = LogicalY(wy);
    return lx >= 0 && ly >= 0 && lx < w && ly < h;
  }
  // The parts of a win_w x win_h window beside the picture (up to four).
  int Borders(int win_w, int win_h, Rect out[4]) const;

  static int FloorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
};

// The picture of w x h centred in a window of win_w x win_h at the largest
// factor that fits it (at least 1).
Layout CentredLayout(int w, int h, int win_w, int win_h);

// Writes the logical rectangle `a` of `frame` blown up by `scale` into `out`
// (a.w * scale x a.h * scale pixels, `pitch` pixels a row).
void ScaleArea(const Canvas& frame, const Rect& a, int scale, Color* out, std::size_t pitch);

}  // namespace plat
