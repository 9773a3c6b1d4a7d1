// JPEG decoding with libjpeg (API level 62): create a decompressor, attach a
// memory source, read the header, start, read every scan line, finish,
// destroy. A library error longjmps back here; the jump region below holds
// only plain C data, so no C++ destructor is ever skipped.
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include "errors.h"
#include "picture.h"

namespace plat {
namespace {

struct ErrorTrap {
  jpeg_error_mgr mgr;  // first member: libjpeg hands us a pointer to it
  std::jmp_buf jump;
  int code;
};

extern "C" void OnJpegError(j_common_ptr cinfo) {
  auto* trap = reinterpret_cast<ErrorTrap*>(cinfo->err);
  trap->code = trap->mgr.msg_code;
  std::longjmp(trap->jump, 1);
}

// Warnings stay quiet, except a file that ends before its last scan line:
// the library would fill the rest with grey, and the player would see a
// broken picture with no word why.
extern "C" void OnJpegMessage(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) OnJpegError(cinfo);
}

// How the decoded rows are laid out: straight as the picture's 32-bit
// 0x00RRGGBB pixels where the library can (libjpeg-turbo's extended colour
// spaces; the fourth byte is left to it and cleared afterwards), else as
// RGB triples that are converted.
#ifdef JCS_EXTENSIONS
constexpr bool kDecodesPixels = true;
constexpr J_COLOR_SPACE kPixelSpace =
    std::endian::native == std::endian::little ? JCS_EXT_BGRX : JCS_EXT_XRGB;
constexpr int kComponents = 4;
#else
constexpr bool kDecodesPixels = false;
constexpr J_COLOR_SPACE kPixelSpace = JCS_RGB;
constexpr int kComponents = 3;
#endif

// Returns 0 on success or the library's message code. `out` must be sized
// by the caller from the header, so this function allocates nothing that
// has a destructor. Phase 1 (`out == nullptr`) only reads the header.
int RunDecompressor(const std::uint8_t* data, std::size_t size, int* width,
                    int* height, std::uint8_t* out, std::size_t out_size) {
  jpeg_decompress_struct cinfo;
  ErrorTrap trap;
  cinfo.err = jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = OnJpegError;
  trap.mgr.emit_message = OnJpegMessage;
  trap.code = 0;
  if (setjmp(trap.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return trap.code ? trap.code : -1;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, const_cast<unsigned char*>(data),
               static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  if (out == nullptr) {
    *width = static_cast<int>(cinfo.image_width);
    *height = static_cast<int>(cinfo.image_height);
    jpeg_destroy_decompress(&cinfo);
    return 0;
  }
  cinfo.out_color_space = kPixelSpace;
  jpeg_start_decompress(&cinfo);
  const std::size_t stride = std::size_t(cinfo.output_width) * kComponents;
  if (cinfo.output_components != kComponents || int(cinfo.output_width) != *width ||
      int(cinfo.output_height) != *height ||
      stride * cinfo.output_height > out_size) {
    jpeg_destroy_decompress(&cinfo);
    return -1;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out + std::size_t(cinfo.output_scanline) * stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return 0;
}

[[noreturn]] void Fail(int code) {
  char text[32];
  std::snprintf(text, sizeof text, "JPEG error #%d", code);
  throw JpegError(text);
}

}  // namespace

Picture DecodeJpeg(std::span<const std::uint8_t> data) {
  int width = 0, height = 0;
  if (int code = RunDecompressor(data.data(), data.size(), &width, &height,
                                 nullptr, 0))
    Fail(code);
  if (std::int64_t(width) * height > kMaxPicturePixels || width <= 0 ||
      height <= 0)
    Fail(JERR_IMAGE_TOO_BIG);
  Picture pic;
  pic.width = width;
  pic.height = height;
  pic.pixels.resize(std::size_t(width) * height);
  if constexpr (kDecodesPixels) {
    if (int code = RunDecompressor(data.data(), data.size(), &width, &height,
                                   reinterpret_cast<std::uint8_t*>(pic.pixels.data()),
                                   pic.pixels.size() * sizeof(Color)))
      Fail(code);
    for (Color& c : pic.pixels) c &= 0xffffff;
  } else {
    std::vector<std::uint8_t> rgb(std::size_t(width) * height * 3);
    if (int code = RunDecompressor(data.data(), data.size(), &width, &height,
                                   rgb.data(), rgb.size()))
      Fail(code);
    for (std::size_t i = 0; i < pic.pixels.size(); ++i)
      pic.pixels[i] = Rgb(rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2]);
  }
  return pic;
}

}  // namespace plat
