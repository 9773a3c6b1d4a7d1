#include "x11_desktop.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <cmath>
#include <cstdlib>

#ifdef SDL_VIDEO_DRIVER_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#endif

namespace plat {

int X11XftDpi(SDL_Window* window) {
#ifdef SDL_VIDEO_DRIVER_X11
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
    return 0;
  // The resources as the server held them when the connection opened
  // (xrdb's RESOURCE_MANAGER property), read with Xlib's own matching.
  const char* resources = XResourceManagerString(info.info.x11.display);
  if (!resources) return 0;
  XrmInitialize();
  XrmDatabase db = XrmGetStringDatabase(resources);
  if (!db) return 0;
  int dpi = 0;
  char* type = nullptr;
  XrmValue value{};
  if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr) {
    const double d = std::strtod(value.addr, nullptr);
    if (d > 0 && d < 10000) dpi = int(std::lround(d));
  }
  XrmDestroyDatabase(db);
  return dpi;
#else
  (void)window;
  return 0;
#endif
}

bool X11HasWindowManager(SDL_Window* window) {
#ifdef SDL_VIDEO_DRIVER_X11
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
    return true;
  Display* d = info.info.x11.display;
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
  if (check == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW,
                                        &type, &format, &n, &after, &data) == Success &&
                     type == XA_WINDOW && n == 1;
  if (data) XFree(data);
  return found;
#else
  (void)window;
  return true;
#endif
}

}  // namespace plat
