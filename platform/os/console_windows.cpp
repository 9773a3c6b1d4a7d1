#include <windows.h>

#include <io.h>

#include <cstdint>
#include <cstdio>

#include "platform/console.h"

namespace plat {

namespace {

// Whether the C runtime found no handle for the stream at start-up: so it
// is for a desktop program started from Explorer or typed in a console,
// but not when its output was sent to a file or a pipe.
bool LeadsNowhere(std::FILE* stream) {
  const int fd = _fileno(stream);
  if (fd < 0) return true;
  const std::intptr_t handle = _get_osfhandle(fd);
  return handle == -1 || handle == -2;
}

}  // namespace

void UseParentConsole() {
  const bool out = LeadsNowhere(stdout), err = LeadsNowhere(stderr);
  if (!out && !err) return;
  // The console of the program that started this one (cmd.exe,
  // PowerShell); a double click has none, and none is made.
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (out && std::freopen("CONOUT$", "w", stdout)) std::setvbuf(stdout, nullptr, _IOFBF, 4096);
  if (err && std::freopen("CONOUT$", "w", stderr)) std::setvbuf(stderr, nullptr, _IONBF, 0);
}

}  // namespace plat
