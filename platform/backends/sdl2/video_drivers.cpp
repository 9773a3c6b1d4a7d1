#include "video_drivers.h"

#include <SDL.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace plat {
namespace {

struct WindowSystem {
  const char* driver;       // SDL's name for it
  const char* variables[2]; // where its clients find the server
};

constexpr WindowSystem kWindowSystems[] = {
    {"x11", {"DISPLAY", nullptr}},
    {"wayland", {"WAYLAND_DISPLAY", "WAYLAND_SOCKET"}},
};

#if defined(_WIN32) || defined(__EMSCRIPTEN__)
// Windows always has its window system, and the browser its canvas; SDL
// picks its own driver there.
constexpr bool kWindowSystemAlwaysThere = true;
#else
constexpr bool kWindowSystemAlwaysThere = false;
#endif

const WindowSystem* Known(const char* driver) {
  for (const WindowSystem& ws : kWindowSystems)
    if (!std::strcmp(ws.driver, driver)) return &ws;
  return nullptr;
}

// The first of its variables that is set, or nullptr.
const char* SetVariable(const WindowSystem& ws) {
  for (const char* var : ws.variables)
    if (var && SDL_getenv(var) && *SDL_getenv(var)) return var;
  return nullptr;
}

[[noreturn]] void CannotOpen(const std::string& why) {
  throw std::runtime_error("cannot open a window: " + why);
}

}  // namespace

void OpenWindowSystem() {
  // The player's choice, whatever it names.
  if (const char* named = SDL_getenv("SDL_VIDEODRIVER"); named && *named) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) CannotOpen(SDL_GetError());
    return;
  }
  if (kWindowSystemAlwaysThere) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) CannotOpen(SDL_GetError());
    return;
  }
  std::string reasons;
  bool any_set = false;
  for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i) {
    const char* driver = SDL_GetVideoDriver(i);
    const WindowSystem* ws = driver ? Known(driver) : nullptr;
    const char* var = ws ? SetVariable(*ws) : nullptr;
    if (!var) continue;
    any_set = true;
    SDL_SetHint(SDL_HINT_VIDEODRIVER, driver);
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) return;
    if (!reasons.empty()) reasons += "; ";
    reasons += std::string(SDL_GetError()) + " (" + var + "=" + SDL_getenv(var) + ")";
  }
  SDL_ResetHint(SDL_HINT_VIDEODRIVER);
  if (!reasons.empty()) CannotOpen(reasons);
  if (any_set) CannotOpen("SDL has no driver for this window system");
  CannotOpen("no display (DISPLAY and WAYLAND_DISPLAY are not set)");
}

}  // namespace plat
