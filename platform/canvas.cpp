/*
 * Draws in software into one array of pixels, stored row by row and black at first. Filling,
 * pictures, text and focus dots are each held to clip_ before a pixel is touched, and Bevel draws
 * through Fill. SetClip keeps clip_ inside the canvas, so the pixel indexes need no further check.
 */
#include "canvas.h"

namespace plat {

Canvas::Canvas(int width, int height)
    : width_(width), height_(height),
      pixels_(std::size_t(width) * height, colors::Black),
      clip_{0, 0, width, height} {}

void Canvas::SetClip(const Rect& clip) {
  clip_ = clip.Intersect({0, 0, width_, height_});
}

void Canvas::Fill(const Rect& r, Color c) {
  const Rect a = r.Intersect(clip_);
  for (int y = a.y; y < a.Bottom(); ++y) {
    Color* row = &pixels_[std::size_t(y) * width_];
    std::fill(row + a.x, row + a.Right(), c);
  }
}

void Canvas::DrawPicture(const Picture& pic, const Rect& dest, bool stretch,
                         bool transparent) {
  if (pic.Empty() || dest.Empty()) return;
  Rect drawn = dest;
  // Without stretching, dest only crops: a picture 48 wide in a dest 30 wide shows its left 30
  // columns.
  if (!stretch) {
    drawn.w = std::min(dest.w, pic.width);
    drawn.h = std::min(dest.h, pic.height);
  }
  const Rect a = drawn.Intersect(clip_);
  if (a.Empty()) return;
  const bool same_size = !stretch || (dest.w == pic.width && dest.h == pic.height);
  const Color key = pic.transparent_color;
  for (int y = a.y; y < a.Bottom(); ++y) {
    // Counted from dest, not from the clipped area, so clipping the top does not shift the
    // picture. With 10 rows stretched to 25, row 24 reads 24 * 10 / 25 = 9, the last one.
    const int sy = same_size ? y - dest.y
                             : int(std::int64_t(y - dest.y) * pic.height / dest.h);
    const Color* src = &pic.pixels[std::size_t(sy) * pic.width];
    Color* out = &pixels_[std::size_t(y) * width_];
    if (same_size) {  // the game's pictures all are: whole rows at once
      const Color* from = src + (a.x - dest.x);
      Color* to = out + a.x;
      if (!transparent) {
        std::copy(from, from + a.w, to);
      } else {
        for (int i = 0; i < a.w; ++i) to[i] = from[i] == key ? to[i] : from[i];
      }
      continue;
    }
    for (int x = a.x; x < a.Right(); ++x) {
      const int sx = same_size ? x - dest.x
                               : int(std::int64_t(x - dest.x) * pic.width / dest.w);
      const Color c = src[sx];
      if (!transparent || c != key) out[x] = c;
    }
  }
}

void Canvas::DrawText(const TextImage& text, int x, int y, Color c) {
  const Rect a = Rect{x, y, text.width, text.height}.Intersect(clip_);
  const int cr = (c >> 16) & 255, cg = (c >> 8) & 255, cb = c & 255;
  for (int py = a.y; py < a.Bottom(); ++py) {
    const std::uint8_t* cov = &text.alpha[std::size_t(py - y) * text.width];
    Color* out = &pixels_[std::size_t(py) * width_];
    for (int px = a.x; px < a.Right(); ++px) {
      const int k = cov[px - x];
      if (k == 0) continue;
      const Color d = out[px];
      const int dr = (d >> 16) & 255, dg = (d >> 8) & 255, db = d & 255;
      // Moves each component towards the text colour by its coverage: from 200 to 100 at k = 51
      // gives 200 - 100 * 51 / 255 = 180.
      out[px] = Rgb(dr + (cr - dr) * k / 255, dg + (cg - dg) * k / 255,
                    db + (cb - db) * k / 255);
    }
  }
}

void Canvas::Bevel(const Rect& r, Color top_left, Color bottom_right) {
  // The top_left edges stop one pixel short; the bottom_right ones run full length and take the
  // top-right and bottom-left corners.
  Fill({r.x, r.y, r.w - 1, 1}, top_left);
  Fill({r.x, r.y, 1, r.h - 1}, top_left);
  Fill({r.x, r.Bottom() - 1, r.w, 1}, bottom_right);
  Fill({r.Right() - 1, r.y, 1, r.h}, bottom_right);
}

void Canvas::FocusRect(const Rect& r) {
  const Rect a = r.Intersect(clip_);
  auto dot = [&](int x, int y) {
    if (a.Contains(x, y)) pixels_[std::size_t(y) * width_ + x] = colors::Black;
  };
  // Steps start at r, not at the clipped area, so the dots keep their places whatever the clip.
  for (int x = r.x; x < r.Right(); x += 2) {
    dot(x, r.y);
    dot(x, r.Bottom() - 1);
  }
  for (int y = r.y; y < r.Bottom(); y += 2) {
    dot(r.x, y);
    dot(r.Right() - 1, y);
  }
}

}  // namespace plat
