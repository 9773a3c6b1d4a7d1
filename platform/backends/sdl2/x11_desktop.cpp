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

#ifdef SDL_VIDEO_DRIVER_X11
namespace {

// The window a _NET_SUPPORTING_WM_CHECK property names (None: none).
::Window CheckWindow(Display* d, ::Window on, Atom check) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  ::Window w = None;
  if (XGetWindowProperty(d, on, check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                         &data) == Success &&
      type == XA_WINDOW && format == 32 && n == 1 && data)
    w = ::Window(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return w;
}

int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace
#endif

bool X11HasWindowManager(SDL_Window* window) {
#ifdef SDL_VIDEO_DRIVER_X11
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
    return true;
  Display* d = info.info.x11.display;
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
  if (check == None) return false;
  const ::Window child = CheckWindow(d, DefaultRootWindow(d), check);
  if (child == None) return false;
  // A window manager that has gone leaves the root's property behind; its
  // own window, which names itself, goes with it.
  XSync(d, False);
  auto* previous = XSetErrorHandler(IgnoreErrors);
  const ::Window self = CheckWindow(d, child, check);
  XSync(d, False);
  XSetErrorHandler(previous);
  return self == child;
#else
  (void)window;
  return true;
#endif
}

void X11WithoutComposeTable() {
#ifdef SDL_VIDEO_DRIVER_X11
  // The table for a UTF-8 locale has nearly six thousand lines, which Xlib
  // parses a character at a time: 20 ms of SDL_Init and half a megabyte
  // kept, on the bench's machine. Dead keys and compose sequences only make
  // text; the arrows and the space bar come as keys either way.
  SDL_setenv("XCOMPOSEFILE", "/dev/null", 0);
#endif
}

}  // namespace plat
