// The monitor's resolution on Windows (what its display settings raise for
// a screen at 150 or 200 %), beside Xft.dpi on X11 (x11_desktop.h). The
// program declares itself aware of each monitor's scale in its manifest
// (packaging/windows/), so Windows leaves its pixels alone and says the
// monitor's true resolution.
#pragma once

struct SDL_Window;

namespace plat {

// The effective resolution of the monitor the window is on, in dpi (96 at
// 100 %); 0 when the window is no window of Windows' own.
int WindowsMonitorDpi(SDL_Window* window);

}  // namespace plat
