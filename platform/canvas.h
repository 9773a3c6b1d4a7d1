// The off-screen buffer every frame is drawn into, in both backends, and
// the few drawing primitives the elements need.
#pragma once

#include <cstdint>
#include <vector>

#include "geometry.h"
#include "picture.h"

namespace plat {

// Coverage of rendered text, 0..255 a pixel.
struct TextImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> alpha;
};

class Canvas {
 public:
  Canvas(int width, int height);

  int Width() const { return width_; }
  int Height() const { return height_; }
  const Color* Pixels() const { return pixels_.data(); }
  Color At(int x, int y) const { return pixels_[std::size_t(y) * width_ + x]; }

  // Everything drawn is cut off at the clip, itself inside the buffer.
  void SetClip(const Rect& clip);
  const Rect& Clip() const { return clip_; }

  void Fill(const Rect& r, Color c);
  // Draws `pic` into `dest`: scaled to it (nearest neighbour, so the
  // bitmap's transparent colour stays exact) or, unstretched, at its
  // natural size from dest's top-left corner and cut off at dest's edges.
  void DrawPicture(const Picture& pic, const Rect& dest, bool stretch,
                   bool transparent);
  // Blends `c` through the coverage of `text`, its top-left at (x, y).
  void DrawText(const TextImage& text, int x, int y, Color c);
  // A one-pixel raised (or sunken) edge just inside r.
  void Bevel(const Rect& r, Color top_left, Color bottom_right);
  // The dotted rectangle that marks the focused button.
  void FocusRect(const Rect& r);

 private:
  int width_, height_;
  std::vector<Color> pixels_;
  Rect clip_;
};

}  // namespace plat
