/*
 * Whole-number scales and picture positions in plain integer arithmetic, and the pixel copy that
 * uses them. Nothing is shared between calls: CentredLayout fills a Layout, Borders reads it for
 * the strips left over, and ScaleArea gets its position from the caller through `out`.
 */
#include "scaling.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace plat {

int FitScale(int wanted, int w, int h, int area_w, int area_h) {
  if (w <= 0 || h <= 0) return std::max(wanted, 1);
  // 640 x 480 in 1920 x 1000 with 3 wanted: min(3, 3, 2) gives 2.
  return std::max(1, std::min({wanted, area_w / w, area_h / h}));
}

int DesktopScale(const char* gdk_scale, int dpi) {
  if (gdk_scale && *gdk_scale) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(gdk_scale, &end, 10);
    // The whole string must be the number: "1.5" stops at the point and falls through to the dpi.
    if (errno == 0 && *end == '\0' && n >= 1 && n <= 64) return int(n);
  }
  if (dpi >= 96) return std::min(dpi / 96, 64);
  return 1;
}

int Layout::Borders(int win_w, int win_h, Rect out[4]) const {
  const Rect pic{x, y, w * scale, h * scale};
  // Left and right span only the picture's rows, so the strips never overlap at the corners.
  const Rect parts[4] = {
      {0, 0, win_w, pic.y},                                            // above
      {0, pic.Bottom(), win_w, win_h - pic.Bottom()},                  // below
      {0, pic.y, pic.x, pic.h},                                        // left
      {pic.Right(), pic.y, win_w - pic.Right(), pic.h},                // right
  };
  int n = 0;
  for (const Rect& r : parts) {
    const Rect c = r.Intersect({0, 0, win_w, win_h});
    if (!c.Empty()) out[n++] = c;
  }
  return n;
}

Layout CentredLayout(int w, int h, int win_w, int win_h) {
  Layout l;
  l.w = w;
  l.h = h;
  // Divides by w and h, so neither may be zero.
  l.scale = std::max(1, std::min(win_w / w, win_h / h));
  // A picture larger than the window starts at 0, keeping its top-left corner visible.
  l.x = std::max(0, (win_w - w * l.scale) / 2);
  l.y = std::max(0, (win_h - h * l.scale) / 2);
  return l;
}

// Nothing is clipped here: `a` must lie inside the frame, and `out` must hold the whole block.
void ScaleArea(const Canvas& frame, const Rect& a, int scale, Color* out, std::size_t pitch) {
  const std::size_t row_w = std::size_t(a.w) * scale;
  for (int y = 0; y < a.h; ++y) {
    const Color* src = frame.Pixels() + std::size_t(a.y + y) * frame.Width() + a.x;
    Color* first = out + std::size_t(y) * scale * pitch;
    Color* d = first;
    if (scale == 2) {
      for (int x = 0; x < a.w; ++x, d += 2) d[0] = d[1] = src[x];
    } else {
      for (int x = 0; x < a.w; ++x, d += scale) std::fill(d, d + scale, src[x]);
    }
    // The row once, then copied for the block's other rows.
    for (int k = 1; k < scale; ++k) std::memcpy(first + k * pitch, first, row_w * sizeof(Color));
  }
}

}  // namespace plat
