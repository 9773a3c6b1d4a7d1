// meldra-tarvok: the game in a real window.
#include <cstdio>
#include <exception>

#include "platform/backends/sdl2/sdl_backend.h"
#include "platform/console.h"
#include "shell/Tarvok1_1.h"
#include "shell/command_line.h"

int main(int argc, char** argv) {
  plat::UseParentConsole();
  Options options;
  if (auto exit_code = TakeCommandLine(argc, argv, options)) return *exit_code;
  try {
    plat::SdlBackend backend(options.display);
    return Tarvok1_1(backend);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "meldra-tarvok: %s\n", e.what());
    return 1;
  }
}
