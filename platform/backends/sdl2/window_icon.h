// The window icon: the 48 x 48 picture of the desktop entry, built into the
// program from icons/hicolor/48x48/apps/meldra-tarvok.png, so that the
// task bar shows the ship wherever the game was started from.
#pragma once

#include <cstdint>
#include <span>

struct SDL_Surface;

// The PNG bytes (generated at build time).
std::span<const std::uint8_t> WindowIconPng();

namespace plat {

// Decodes a PNG into a new 32-bit RGBA surface the caller frees;
// nullptr when the bytes are no readable PNG.
SDL_Surface* DecodePngSurface(std::span<const std::uint8_t> png);

}  // namespace plat
