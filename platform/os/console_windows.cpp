#include <windows.h>

#include <fcntl.h>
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

// Points the stream, its descriptor `fd` and the standard handle `which`
// at the console's screen.
void ToConsole(std::FILE* stream, int fd, DWORD which) {
  HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
  if (screen == INVALID_HANDLE_VALUE) return;
  const int opened = _open_osfhandle(reinterpret_cast<std::intptr_t>(screen), _O_TEXT);
  if (opened < 0) {
    CloseHandle(screen);
    return;
  }
  std::fflush(stream);
  _dup2(opened, fd);
  _close(opened);
  // A stream that had no handle may have let go of its descriptor too, and
  // freopen cannot reopen such a stream in every C runtime (not in Wine's):
  // it is given its descriptor back.
  if (_fileno(stream) < 0) stream->_file = fd;
  SetStdHandle(which, reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

}  // namespace

void UseParentConsole() {
  const bool out = LeadsNowhere(stdout), err = LeadsNowhere(stderr);
  if (!out && !err) return;
  // The console of the program that started this one (cmd.exe,
  // PowerShell); a double click has none, and none is made. A console the
  // program has already (Wine hands its parent's on) is as good.
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED) return;
  if (out) ToConsole(stdout, 1, STD_OUTPUT_HANDLE);
  if (err) ToConsole(stderr, 2, STD_ERROR_HANDLE);
}

}  // namespace plat
