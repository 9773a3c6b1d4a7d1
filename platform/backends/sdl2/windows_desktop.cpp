#include "windows_desktop.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <cmath>

namespace plat {

int WindowsMonitorDpi(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_WINDOWS)
    return 0;
  // SDL asks the window's monitor (GetDpiForMonitor, its effective
  // resolution; before Windows 8.1 the system's LOGPIXELS). On X11 the same
  // call measures the screen instead, which is why it is asked only here.
  const int display = SDL_GetWindowDisplayIndex(window);
  float dpi = 0;
  if (display < 0 || SDL_GetDisplayDPI(display, nullptr, &dpi, nullptr) != 0) return 0;
  if (!(dpi > 0 && dpi < 10000)) return 0;
  return int(std::lround(dpi));
}

}  // namespace plat
