// The file descriptor of the X connection behind an SDL window, apart from
// the rest of the backend because Xlib's macros (Expose, KeyPress, ...)
// clash with the platform's own names.
#pragma once

struct SDL_Window;

namespace plat {

// -1 when the window is not an X11 window.
int X11ConnectionFd(SDL_Window* window);

}  // namespace plat
