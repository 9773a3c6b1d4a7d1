// The desktop's font resolution as the X resources set it (Xft.dpi, what
// desktops raise for a high-resolution screen).
#pragma once

struct SDL_Window;

namespace plat {

// Xft.dpi of the window's X display, rounded; 0 when it is not set or the
// window is no X11 window.
int X11XftDpi(SDL_Window* window);

// Whether a window manager runs on the window's X display (one that says
// so on the root window, as every current one does). True for windows of
// other systems.
bool X11HasWindowManager(SDL_Window* window);

}  // namespace plat
