// In the browser the program is the page's WebAssembly module; a code
// address is already an offset into it.
#include <filesystem>

#include "platform/program_file.h"

namespace plat {

std::filesystem::path ProgramPath() { return {}; }

std::string ProgramFileName() { return "meldra-tarvok.wasm"; }

std::uintptr_t ModuleOffset(const void* address) {
  return reinterpret_cast<std::uintptr_t>(address);
}

}  // namespace plat
