// meldra-tarvok: the game in a real window.
#include <cstdio>
#include <exception>

#include "platform/backends/sdl2/sdl_backend.h"
#include "shell/Tarvok1_1.h"

int main(int, char*[]) {
  try {
    plat::SdlBackend backend;
    return Tarvok1_1(backend);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "meldra-tarvok: %s\n", e.what());
    return 1;
  }
}
