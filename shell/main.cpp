// meldra-tarvok: the game in a real window.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/backends/sdl2/sdl_backend.h"
#include "shell/Tarvok1_1.h"
#include "shell/display_flags.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  plat::DisplayOptions display;
  std::string error = TakeDisplayFlags(args, display);
  if (error.empty() && !args.empty()) error = "unknown option \"" + args.front() + "\"";
  if (!error.empty()) {
    std::fprintf(stderr, "meldra-tarvok: %s\nusage: meldra-tarvok %s\n", error.c_str(),
                 kDisplayFlagsUsage);
    return 2;
  }
  try {
    plat::SdlBackend backend(display);
    return Tarvok1_1(backend);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "meldra-tarvok: %s\n", e.what());
    return 1;
  }
}
