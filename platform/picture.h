// A decoded picture and the loaders that make one from a file or from bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "geometry.h"

namespace plat {

// Largest picture a file header may ask for. The game's biggest picture is
// the 441 x 537 starfield; anything near this cap is a lying header.
constexpr std::int64_t kMaxPicturePixels = 4096LL * 4096LL;

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<Color> pixels;  // row-major, top row first
  // Windows bitmaps drawn transparently leave this colour undrawn.
  Color transparent_color = 0;
  bool is_bitmap = false;

  bool Empty() const { return width <= 0 || height <= 0; }
  Color At(int x, int y) const { return pixels[std::size_t(y) * width + x]; }
};

// Decodes a JPEG held in memory; throws JpegError("JPEG error #N").
Picture DecodeJpeg(std::span<const std::uint8_t> data);
// Decodes a Windows bitmap held in memory; throws InvalidGraphic.
Picture DecodeBmp(std::span<const std::uint8_t> data);

// Loads a picture file, choosing the decoder by the file's extension
// (".bmp" bitmap, ".jpg"/".jpeg" JPEG, case-insensitive). Throws
// FileOpenError (with the full path and the system's reason),
// InvalidGraphic (unknown extension, or a bitmap that is not valid) or
// JpegError.
Picture LoadPictureFile(const std::string& path);

// Reads and decodes JPEG files ahead, on a thread of its own, while the
// program does other work. LoadPictureFile of one of these paths (as given)
// then takes that picture, or throws the error its reading or decoding
// met, just as if it had loaded the file itself at that moment. One set of
// files at a time; what nobody asked for is dropped when this ends, once
// the thread is done.
class PicturesAhead {
 public:
  explicit PicturesAhead(const std::vector<std::string>& paths);
  ~PicturesAhead();
  PicturesAhead(const PicturesAhead&) = delete;
  PicturesAhead& operator=(const PicturesAhead&) = delete;

  // How many files of the latest set LoadPictureFile has taken.
  static int Taken();
};

// Reads a whole file; throws FileOpenError naming the full path.
std::vector<std::uint8_t> ReadWholeFile(const std::string& path);

}  // namespace plat
