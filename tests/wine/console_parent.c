/* Starts the program named on its command line as Windows starts a desktop
   program typed in a console: in the console of its parent, but with no
   standard handles of its own. Prints nothing itself; exits with the
   program's exit code. */
#include <windows.h>
#include <stdio.h>

int main(void) {
  /* The command line after this program's own name. */
  const wchar_t* line = GetCommandLineW();
  int quoted = 0;
  while (*line && (quoted || (*line != L' ' && *line != L'\t'))) {
    if (*line == L'"') quoted = !quoted;
    ++line;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  wchar_t command[4096];
  lstrcpynW(command, line, 4096);
  STARTUPINFOW si = {sizeof si};
  si.dwFlags = STARTF_USESTDHANDLES;  /* and all three left NULL */
  PROCESS_INFORMATION pi;
  if (!CreateProcessW(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) return 100;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 101;
  GetExitCodeProcess(pi.hProcess, &code);
  return (int)code;
}
