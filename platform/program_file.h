// The program's own file, as the start-up error box names it: one small
// piece per operating system (platform/os/program_file_posix.cpp, program_file_windows.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace plat {

// The running program's file, with its folder; empty when unknown.
std::filesystem::path ProgramPath();

// The file name of the running program, without its folder
// ("meldra-tarvok", "meldra-tarvok.exe").
std::string ProgramFileName();

// `address` as an offset into the module that holds it; the address itself
// when no module is known for it.
std::uintptr_t ModuleOffset(const void* address);

}  // namespace plat

// The address the calling function returns to, for ModuleOffset. The
// browser's WebAssembly has no code addresses to give: none there.
#if defined(__EMSCRIPTEN__)
#define MELDRA_RETURN_ADDRESS() static_cast<const void*>(nullptr)
#else
#define MELDRA_RETURN_ADDRESS() __builtin_return_address(0)
#endif
