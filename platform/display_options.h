// How the real window shows the game's 442 x 538 pixels: the scale factor
// and whether it starts on the whole screen. Filled from the command line.
#pragma once

namespace plat {

struct DisplayOptions {
  int scale = 0;            // every pixel an N x N block; 0: the desktop's own scale
  bool fullscreen = false;  // start on the whole screen (F11 and Alt+Enter toggle)
};

}  // namespace plat
