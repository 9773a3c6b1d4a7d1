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

// Leaves out Xlib's compose table, which SDL's input method would read at
// start-up for typed text; the game takes keys, never text. Before
// SDL_Init; a table the player names stays.
void X11WithoutComposeTable();

}  // namespace plat
