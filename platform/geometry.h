// Rectangles and colours shared by the drawing code and the elements.
#pragma once

#include <algorithm>
#include <cstdint>

namespace plat {

// 0x00RRGGBB, the layout of the off-screen buffer.
using Color = std::uint32_t;

constexpr Color Rgb(int r, int g, int b) {
  return (Color(r & 255) << 16) | (Color(g & 255) << 8) | Color(b & 255);
}

namespace colors {
constexpr Color Black = Rgb(0, 0, 0);
constexpr Color White = Rgb(255, 255, 255);
constexpr Color Navy = Rgb(0, 0, 128);
constexpr Color Maroon = Rgb(128, 0, 0);
constexpr Color Teal = Rgb(0, 128, 128);
constexpr Color Purple = Rgb(128, 0, 128);
constexpr Color SkyBlue = Rgb(166, 202, 240);
// The classic desktop colour scheme.
constexpr Color BtnFace = Rgb(192, 192, 192);
constexpr Color BtnShadow = Rgb(128, 128, 128);
constexpr Color BtnHighlight = Rgb(255, 255, 255);
constexpr Color BtnDarkShadow = Rgb(0, 0, 0);
constexpr Color WindowText = Rgb(0, 0, 0);
}  // namespace colors

// Half-open rectangle: [x, x + w) x [y, y + h).
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;

  bool Empty() const { return w <= 0 || h <= 0; }
  int Right() const { return x + w; }
  int Bottom() const { return y + h; }

  Rect Intersect(const Rect& o) const {
    int l = std::max(x, o.x), t = std::max(y, o.y);
    int r = std::min(Right(), o.Right()), b = std::min(Bottom(), o.Bottom());
    if (r <= l || b <= t) return {};
    return {l, t, r - l, b - t};
  }
  Rect Union(const Rect& o) const {
    if (Empty()) return o;
    if (o.Empty()) return *this;
    int l = std::min(x, o.x), t = std::min(y, o.y);
    int r = std::max(Right(), o.Right()), b = std::max(Bottom(), o.Bottom());
    return {l, t, r - l, b - t};
  }
  bool Contains(int px, int py) const {
    return px >= x && py >= y && px < Right() && py < Bottom();
  }
  bool operator==(const Rect&) const = default;
};

}  // namespace plat
