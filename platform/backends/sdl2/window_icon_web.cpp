// In the browser the page's own icon stands for the game (favicon.ico):
// the window has no icon of its own.
#include "window_icon.h"

std::span<const std::uint8_t> WindowIconPng() { return {}; }

namespace plat {

SDL_Surface* DecodePngSurface(std::span<const std::uint8_t>) { return nullptr; }

}  // namespace plat
