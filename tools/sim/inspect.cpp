/*
 * Reports the running game to the simulator: its state as JSON, passed on from GameState, and its
 * window as a PNG. WritePng repaints the current application's window and then encodes the frame
 * row by row.
 */
#include "inspect.h"

#include <png.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/application.h"
#include "platform/window.h"
#include "shell/Tarvok1_01.h"
#include "shell/state_dump.h"

namespace sim {

using nlohmann::json;

json DumpState() { return GameState(); }

void WritePng(const std::string& path) {
  plat::Application* app = plat::Application::Current();
  if (!app || !app->MainForm()) throw std::runtime_error("png: there is no window to paint");
  // Painting comes before the file is opened, so an exception here leaves an existing picture
  // alone. The unique_ptr then closes the file on every way out, including the throws.
  const plat::Canvas& frame = app->PaintAll();
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) throw std::runtime_error("png: cannot write " + path);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // info is also null when png is, so one test covers both failures.
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    throw std::runtime_error("png: out of memory");
  }
  // Allocated before setjmp, so a jump back from libpng does not skip its destructor.
  std::vector<png_byte> row(std::size_t(frame.Width()) * 3);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("png: cannot write " + path);
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, frame.Width(), frame.Height(), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < frame.Height(); ++y) {
    for (int x = 0; x < frame.Width(); ++x) {
      // Red sits in the high byte: 0x3366CC is written as 33, 66, CC, each cast keeping the low
      // eight bits.
      const plat::Color c = frame.At(x, y);
      row[x * 3] = png_byte(c >> 16);
      row[x * 3 + 1] = png_byte(c >> 8);
      row[x * 3 + 2] = png_byte(c);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
}

}  // namespace sim
