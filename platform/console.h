// Where the program's standard output and error go when it is typed in a
// console: one small piece per operating system (platform/os/console_posix.cpp,
// console_windows.cpp).
#pragma once

namespace plat {

// Before anything is printed. A program of the Windows desktop starts
// without standard output and error; typed in a console, it writes to
// that console from here on (output sent to a file or a pipe stays
// there). Started by a double click, nothing changes and no console
// window appears. Elsewhere the terminal has them already: nothing to do.
void UseParentConsole();

}  // namespace plat
