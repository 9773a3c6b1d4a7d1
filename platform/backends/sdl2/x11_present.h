// Frames to an X11 window straight from the canvas. Each changed rectangle
// goes to the server in one PutImage request, which carries the pixels:
// the canvas may be drawn on again at once, so there is nothing to wait
// for, no round trip to the server and no second copy of the frame (SDL's
// window surface would be one more megabyte, and waits for the server
// after every update).
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "platform/canvas.h"
#include "scaling.h"

struct SDL_Window;

namespace plat {

class X11Present {
 public:
  // Null unless the window is an X11 window whose visual stores pixels as
  // the canvas does (32 bits, 0x00RRGGBB); SDL's window surface serves then.
  static std::unique_ptr<X11Present> For(SDL_Window* window);
  ~X11Present();

  struct Sent {
    int rects = 0;             // areas not empty inside the frame
    bool events_read = false;  // read meanwhile: they wait in Xlib's queue
  };
  // Sends the areas of `frame` to the window, each blown up to its place
  // in `at`; with `wait`, returns only once the server has them (the first
  // frame, whose time is measured).
  Sent Present(const Canvas& frame, std::span<const Rect> areas, bool wait, const Layout& at);
  // Paints these window rectangles black (the screen beside the picture).
  void FillBlack(std::span<const Rect> rects);

 private:
  struct Connection;
  explicit X11Present(std::unique_ptr<Connection> c);
  std::unique_ptr<Connection> c_;
  std::vector<Color> scaled_;  // one area at a time, blown up
};

}  // namespace plat
