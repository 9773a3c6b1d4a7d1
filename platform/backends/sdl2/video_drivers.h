// Which window system SDL may open the game's window on.
#pragma once

namespace plat {

// Starts SDL's video on a window system the player can see: X11 when
// DISPLAY is set, Wayland when WAYLAND_DISPLAY (or WAYLAND_SOCKET) is, in
// SDL's order. Left to itself SDL would go on to its off-screen driver
// when neither answers, and the game would run on unseen, with its music,
// until killed; SDL's off-screen, dummy and console drivers are used only
// when SDL_VIDEODRIVER names them. Throws std::runtime_error ("cannot open
// a window: ...", one line) when no window system answers.
void OpenWindowSystem();

}  // namespace plat
