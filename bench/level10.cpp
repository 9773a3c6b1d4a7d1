// meldra-tarvok-level10: the game in its real window, but with the formation
// marching at the speed of level 10 (a move every 100 ms) from the start and
// kept marching: after each of its moves, when it has come within two moves
// of the line it goes home again, and ships that were shot come back, so
// that the level never ends. Painting, timers, keys, shots and sound are the
// game's own; no timer is added. Used by bench/run.sh for the CPU figure
// while playing.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/backends/sdl2/sdl_backend.h"
#include "shell/Tarvok1_01.h"
#include "shell/Tarvok1_1.h"
#include "shell/command_line.h"

namespace {

class LevelTenBackend : public plat::SdlBackend {
 public:
  using SdlBackend::SdlBackend;
  void ShowWindow(plat::Window& window, const std::string& app_title) override {
    if (auto* g = dynamic_cast<TTarvok*>(&window); g && !prepared_) Prepare(*g);
    SdlBackend::ShowWindow(window, app_title);
  }

 private:
  void Prepare(TTarvok& g) {
    Level = 10;
    PointsPerHit = 100;
    g.lablevel->Text = "Level 10";
    g.enemymove->Interval = 100;
    prepared_ = true;
    g.enemymove->OnTimer = [&g] {
      g.enemymoveTimer();
      plat::Image* const formation[] = {g.e1, g.e2, g.e3, g.e4, g.e5};
      int lowest = 0;
      for (plat::Image* e : formation) {
        e->Visible = true;
        lowest = std::max(lowest, e->Top + e->Height);
      }
      if (lowest + 2 * MarchStep >= 385) g.RestoreHomePositions();
    };
  }

  bool prepared_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // The game's display flags (--scale N, --fullscreen), for the figures at
  // other scales.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ParsedCommandLine parsed = ParseCommandLine(args);
  if (!parsed.error.empty() || parsed.options.action != Options::Action::Play) {
    std::fprintf(stderr, "usage: meldra-tarvok-level10 [--scale N] [--fullscreen]\n");
    return 2;
  }
  const plat::DisplayOptions display = parsed.options.display;
  try {
    LevelTenBackend backend(display);
    return Tarvok1_1(backend);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "meldra-tarvok-level10: %s\n", e.what());
    return 1;
  }
}
