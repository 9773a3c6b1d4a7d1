// Windows bitmap decoding through SDL's reader, after a look at the header
// so that a lying size cannot make it allocate gigabytes.
#include <SDL.h>

#include <cstdlib>
#include <cstring>

#include "errors.h"
#include "picture.h"

namespace plat {
namespace {

std::int32_t ReadLe32(const std::uint8_t* p) {
  return std::int32_t(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                      std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24);
}

[[noreturn]] void NotValid() { throw InvalidGraphic("Bitmap image is not valid"); }

}  // namespace

Picture DecodeBmp(std::span<const std::uint8_t> data) {
  // File header (14 bytes) and at least the width and height of the info
  // header.
  if (data.size() < 26 || data[0] != 'B' || data[1] != 'M') NotValid();
  std::int64_t w = ReadLe32(&data[18]);
  std::int64_t h = ReadLe32(&data[22]);
  if (ReadLe32(&data[14]) == 12) {  // old OS/2 header: unsigned 16-bit sizes
    // As SDL reads them: a height of 0xFFFF is 65535 rows, not one.
    w = data[18] | data[19] << 8;
    h = data[20] | data[21] << 8;
  }
  h = std::llabs(h);
  if (w <= 0 || h <= 0 || w * h > kMaxPicturePixels) NotValid();

  SDL_RWops* rw = SDL_RWFromConstMem(data.data(), int(data.size()));
  SDL_Surface* raw = rw ? SDL_LoadBMP_RW(rw, 1) : nullptr;
  if (!raw) NotValid();
  SDL_Surface* rgb = SDL_ConvertSurfaceFormat(raw, SDL_PIXELFORMAT_XRGB8888, 0);
  SDL_FreeSurface(raw);
  if (!rgb) NotValid();

  Picture pic;
  pic.width = rgb->w;
  pic.height = rgb->h;
  pic.is_bitmap = true;
  pic.pixels.resize(std::size_t(rgb->w) * rgb->h);
  for (int y = 0; y < rgb->h; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(
        static_cast<const std::uint8_t*>(rgb->pixels) + std::size_t(y) * rgb->pitch);
    for (int x = 0; x < rgb->w; ++x)
      pic.pixels[std::size_t(y) * rgb->w + x] = row[x] & 0xFFFFFF;
  }
  SDL_FreeSurface(rgb);
  // A bitmap drawn transparently leaves out the colour of its bottom-left
  // pixel.
  pic.transparent_color = pic.At(0, pic.height - 1);
  return pic;
}

}  // namespace plat
