// Text in the game's fonts. Fonts are looked up once (font_files.h),
// and opened once per size and weight.
#pragma once

#include <memory>
#include <string>

#include "canvas.h"

namespace plat {

struct TextStyle {
  int height = 11;  // character height in pixels, without internal leading
  bool bold = false;
  bool operator==(const TextStyle&) const = default;
};

class Fonts {
 public:
  // The one font service of the program; opened on first use.
  static Fonts& Get();

  // Height of one line of text in this style: 13 for 11-pixel characters,
  // 20 for 16, 24 for 20.
  static int LineHeight(const TextStyle& style);

  // Renders one line; the image is LineHeight() tall.
  TextImage Render(const std::string& utf8, const TextStyle& style);
  int TextWidth(const std::string& utf8, const TextStyle& style);

  // Path of the font file in use, for diagnostics and tests.
  const std::string& FontFile(bool bold) const;

  ~Fonts();

 private:
  Fonts();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plat
