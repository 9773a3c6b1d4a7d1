// What every decoded picture must be, whatever file it came from, and a
// check that it can be drawn the ways the game draws pictures.
#pragma once

#include <cstdlib>

#include "platform/canvas.h"
#include "platform/picture.h"

namespace fuzz {

inline void Require(bool ok) {
  if (!ok) std::abort();
}

inline void CheckPicture(const plat::Picture& pic) {
  Require(pic.width > 0 && pic.height > 0);
  Require(std::int64_t(pic.width) * pic.height <= plat::kMaxPicturePixels);
  Require(pic.pixels.size() == std::size_t(pic.width) * pic.height);
  for (plat::Color c : pic.pixels) Require(c <= 0xFFFFFF);
  if (pic.is_bitmap) Require(pic.transparent_color == pic.At(0, pic.height - 1));
  // Stretched into an element's box, unstretched from its corner, and
  // partly off the canvas, as an element that moved out of the window.
  plat::Canvas canvas(64, 48);
  canvas.DrawPicture(pic, {3, 2, 50, 40}, true, true);
  canvas.DrawPicture(pic, {-7, 30, 90, 33}, false, false);
  canvas.DrawPicture(pic, {40, -20, 9, 200}, true, false);
}

}  // namespace fuzz
