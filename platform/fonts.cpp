#include "fonts.h"

#include <SDL_ttf.h>

#include <map>
#include <utility>
#include <vector>

#include "font_files.h"
#include "trace.h"

namespace plat {

struct Fonts::Impl {
  std::string file[2];
  bool embolden = false;  // the bold file is the regular face
  std::map<std::pair<int, bool>, TTF_Font*> open;
  // Each font file is read once and every size is opened from memory: read
  // through a file, FreeType seeks and reads a few hundred times a size.
  std::map<std::string, std::vector<char>> bytes;
  bool ttf_ok = false;

  // The whole file in one read, in a buffer of its size.
  static std::vector<char> ReadFile(const std::string& path) {
    std::vector<char> data;
    SDL_RWops* rw = SDL_RWFromFile(path.c_str(), "rb");
    if (!rw) return data;
    const Sint64 size = SDL_RWsize(rw);
    if (size > 0 && size <= INT32_MAX) {
      data.resize(std::size_t(size));
      if (SDL_RWread(rw, data.data(), 1, data.size()) != data.size()) data.clear();
    }
    SDL_RWclose(rw);
    return data;
  }

  void Read(const std::string& path) {
    if (!path.empty() && !bytes.contains(path)) bytes.emplace(path, ReadFile(path));
  }

  TTF_Font* OpenFile(const std::string& path, int height) {
    Read(path);
    const std::vector<char>& data = bytes.at(path);
    if (data.empty()) return nullptr;
    SDL_RWops* rw = SDL_RWFromConstMem(data.data(), int(data.size()));
    return rw ? TTF_OpenFontRW(rw, 1, height) : nullptr;
  }

  TTF_Font* Open(const TextStyle& s) {
    auto key = std::make_pair(s.height, s.bold);
    if (auto it = open.find(key); it != open.end()) return it->second;
    TTF_Font* f = nullptr;
    if (ttf_ok && !file[s.bold].empty()) {
      f = OpenFile(file[s.bold], s.height);
      if (f && s.bold && embolden) TTF_SetFontStyle(f, TTF_STYLE_BOLD);
      if (!f && s.bold && !file[0].empty()) {
        f = OpenFile(file[0], s.height);
        if (f) TTF_SetFontStyle(f, TTF_STYLE_BOLD);
      }
      if (f) TTF_SetFontHinting(f, TTF_HINTING_NORMAL);
    }
    open[key] = f;
    return f;
  }
};

Fonts& Fonts::Get() {
  static Fonts fonts;
  return fonts;
}

Fonts::Fonts() : impl_(std::make_unique<Impl>()) {
  impl_->ttf_ok = TTF_WasInit() || TTF_Init() == 0;
  FontFiles found = FindFontFiles();
  impl_->file[0] = std::move(found.regular);
  impl_->file[1] = std::move(found.bold);
  if (impl_->file[1].empty()) {
    impl_->file[1] = impl_->file[0];
    impl_->embolden = true;
  }
  // Read here, where the service starts (beside SDL's start-up), rather
  // than when the first text needs them.
  impl_->Read(impl_->file[0]);
  impl_->Read(impl_->file[1]);
  if (trace::on.first_frame) trace::Phase("fonts-found");
}

Fonts::~Fonts() {
  for (auto& [key, f] : impl_->open)
    if (f) TTF_CloseFont(f);
  if (impl_->ttf_ok) TTF_Quit();
}

const std::string& Fonts::FontFile(bool bold) const { return impl_->file[bold]; }

int Fonts::LineHeight(const TextStyle& style) {
  switch (style.height) {
    case 11: return 13;
    case 16: return 20;
    case 20: return 24;
    default: return style.height + (style.height + 2) / 5;
  }
}

int Fonts::TextWidth(const std::string& utf8, const TextStyle& style) {
  if (utf8.empty()) return 0;
  TTF_Font* f = impl_->Open(style);
  int w = 0, h = 0;
  if (!f || TTF_SizeUTF8(f, utf8.c_str(), &w, &h) != 0)
    return int(utf8.size()) * style.height / 2;  // no font: a fair guess
  return w;
}

TextImage Fonts::Render(const std::string& utf8, const TextStyle& style) {
  TextImage img;
  img.height = LineHeight(style);
  img.width = TextWidth(utf8, style);
  img.alpha.assign(std::size_t(img.width) * img.height, 0);
  TTF_Font* f = impl_->Open(style);
  if (!f || utf8.empty()) return img;
  SDL_Color white{255, 255, 255, 255};
  SDL_Surface* s = TTF_RenderUTF8_Blended(f, utf8.c_str(), white);
  if (!s) return img;
  SDL_Surface* argb = SDL_ConvertSurfaceFormat(s, SDL_PIXELFORMAT_ARGB8888, 0);
  SDL_FreeSurface(s);
  if (!argb) return img;
  // Centre the font's own line box on ours, so that the baseline sits where
  // the layout expects it.
  const int dy = (img.height - argb->h) / 2;
  for (int y = 0; y < argb->h; ++y) {
    const int ty = y + dy;
    if (ty < 0 || ty >= img.height) continue;
    const auto* row = reinterpret_cast<const std::uint32_t*>(
        static_cast<const std::uint8_t*>(argb->pixels) + std::size_t(y) * argb->pitch);
    for (int x = 0; x < std::min(argb->w, img.width); ++x)
      img.alpha[std::size_t(ty) * img.width + x] = std::uint8_t(row[x] >> 24);
  }
  SDL_FreeSurface(argb);
  return img;
}

}  // namespace plat
