// Where the game's font files are on this system: one small piece per
// operating system (platform/os/font_files_fontconfig.cpp, font_files_windows.cpp).
#pragma once

#include <string>

namespace plat {

struct FontFiles {
  std::string regular;    // UTF-8 paths; empty when no font was found
  std::string bold;       // empty: the regular face, drawn bold
};

// The fonts for the game's texts. Looked up once, when the font service
// starts.
FontFiles FindFontFiles();

}  // namespace plat
