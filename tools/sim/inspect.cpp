#include "inspect.h"

#include <png.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/application.h"
#include "platform/window.h"
#include "shell/Tarvok1_01.h"

namespace sim {
namespace {

using nlohmann::json;

json Element(const plat::Element& e) {
  json j;
  switch (e.GetKind()) {
    case plat::Kind::Timer: {
      const auto& t = static_cast<const plat::Timer&>(e);
      j["Enabled"] = t.Enabled.Get();
      j["Interval"] = t.Interval.Get();
      return j;
    }
    case plat::Kind::Sound: {
      const auto& s = static_cast<const plat::SoundChannel&>(e);
      j["Open"] = s.IsOpen();
      j["Playing"] = s.Playing();
      j["Position"] = s.Position();
      j["Length"] = s.Length();
      j["Plays"] = s.Plays();
      j["Restarts"] = s.Restarts();
      return j;
    }
    default:
      break;
  }
  j["Left"] = e.Left.Get();
  j["Top"] = e.Top.Get();
  j["Width"] = e.Width.Get();
  j["Height"] = e.Height.Get();
  j["Visible"] = e.Visible.Get();
  if (const auto* l = dynamic_cast<const plat::Label*>(&e)) j["Text"] = l->Text.Get();
  if (const auto* b = dynamic_cast<const plat::Button*>(&e)) j["Text"] = b->Text.Get();
  if (const auto* i = dynamic_cast<const plat::Image*>(&e)) {
    const plat::Picture& p = i->GetPicture();
    j["Picture"] = p.Empty() ? json(nullptr) : json::array({p.width, p.height});
  }
  return j;
}

}  // namespace

json DumpState() {
  plat::Application* app = plat::Application::Current();
  json j;
  j["t"] = app ? app->Now() : 0;
  j["title"] = app ? app->Title : "";
  const plat::Window* w = app ? app->MainForm() : nullptr;
  j["caption"] = w ? w->Caption : "";
  j["shown"] = w && w->Shown();
  j["focus"] = w && w->Focused() ? w->Focused()->Name() : "window";
  j["vars"] = {
      {"GunOffset", GunOffset}, {"Score", Score},         {"PointsPerHit", PointsPerHit},
      {"MarchPhase", MarchPhase}, {"Level", Level},       {"MarchStep", MarchStep},
      {"Countdown", Countdown}, {"Direction", Direction}, {"Shot1Flying", Shot1Flying != 0},
      {"Shot2Flying", Shot2Flying != 0}, {"Shot3Flying", Shot3Flying != 0},
  };
  json elements = json::object();
  if (w)
    for (const auto& e : w->Elements()) elements[e->Name()] = Element(*e);
  j["elements"] = elements;
  json boxes = json::array();
  if (app)
    for (const plat::MessageBox& b : app->Boxes())
      boxes.push_back({{"caption", b.caption},
                       {"text", b.text},
                       {"icon", b.icon == plat::Icon::Stop ? "stop" : "information"}});
  j["boxes"] = boxes;
  return j;
}

void WritePng(const std::string& path) {
  plat::Application* app = plat::Application::Current();
  if (!app || !app->MainForm()) throw std::runtime_error("png: there is no window to paint");
  const plat::Canvas& frame = app->PaintAll();
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) throw std::runtime_error("png: cannot write " + path);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    throw std::runtime_error("png: out of memory");
  }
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
