/*
 * Reads the program's path from the /proc link and a module's base from the dynamic linker, each
 * with a fallback when the lookup fails.
 */
#include <dlfcn.h>

#include <filesystem>

#include "platform/program_file.h"

namespace plat {

std::filesystem::path ProgramPath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

std::string ProgramFileName() {
  const std::filesystem::path exe = ProgramPath();
  return exe.empty() ? std::string("meldra-tarvok") : exe.filename().string();
}

std::uintptr_t ModuleOffset(const void* address) {
  Dl_info info{};
  const auto addr = reinterpret_cast<std::uintptr_t>(address);
  // An address 0x1250 in a module based at 0x1000 gives 0x250.
  return dladdr(address, &info) && info.dli_fbase
             ? addr - reinterpret_cast<std::uintptr_t>(info.dli_fbase)
             : addr;
}

}  // namespace plat
