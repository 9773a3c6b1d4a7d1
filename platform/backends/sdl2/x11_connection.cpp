/*
 * Takes the descriptor from the X display in SDL's window information.
 */
#include "x11_connection.h"

#include <SDL.h>
#include <SDL_syswm.h>

namespace plat {

int X11ConnectionFd(SDL_Window* window) {
#ifdef SDL_VIDEO_DRIVER_X11
  SDL_SysWMinfo info;
  // SDL_GetWindowWMInfo checks this version, so it is set first.
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11)
    return ConnectionNumber(info.info.x11.display);
#else
  (void)window;
#endif
  return -1;
}

}  // namespace plat
