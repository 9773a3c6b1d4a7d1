/*
 * Decodes with libpng's simplified reader in two steps: the header gives the surface its size,
 * then the pixels are written straight into it.
 */
#include "window_icon.h"

#include <SDL.h>
#include <png.h>

namespace plat {

SDL_Surface* DecodePngSurface(std::span<const std::uint8_t> png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return nullptr;
  image.format = PNG_FORMAT_RGBA;
  // RGBA32 names the order of the bytes, so it matches PNG_FORMAT_RGBA on either endianness.
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(
      0, int(image.width), int(image.height), 32, SDL_PIXELFORMAT_RGBA32);
  // Eight bits a component: the row stride in components is the pitch.
  if (!surface ||
      !png_image_finish_read(&image, nullptr, surface->pixels, surface->pitch, nullptr)) {
    png_image_free(&image);
    if (surface) SDL_FreeSurface(surface);
    return nullptr;
  }
  png_image_free(&image);
  return surface;
}

}  // namespace plat
