/*
 * Asks Win32 for the program's path, whose last part becomes the UTF-8 file name, and for the
 * module holding an address.
 */
#include <windows.h>

#include <filesystem>

#include "platform/program_file.h"

namespace plat {

std::filesystem::path ProgramPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    // Reached when the path was cut short, n equal to the size: 260 characters become 520, and the
    // call repeats.
    path.resize(path.size() * 2);
  }
}

std::string ProgramFileName() {
  const std::filesystem::path exe = ProgramPath();
  if (exe.empty()) return "meldra-tarvok.exe";
  const std::wstring name = exe.filename().wstring();
  // Measures first; given an explicit length, the count includes no terminating null.
  const int size = WideCharToMultiByte(CP_UTF8, 0, name.data(), int(name.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string utf8(std::size_t(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, name.data(), int(name.size()), utf8.data(), size, nullptr,
                      nullptr);
  return utf8;
}

std::uintptr_t ModuleOffset(const void* address) {
  HMODULE module = nullptr;
  const auto addr = reinterpret_cast<std::uintptr_t>(address);
  // The unchanged-refcount flag takes no reference on the module, so none has to be released.
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCWSTR>(address), &module) && module)
    return addr - reinterpret_cast<std::uintptr_t>(module);
  return addr;
}

}  // namespace plat
