// The command line's display flags: --scale N and --fullscreen.
#pragma once

#include <string>
#include <vector>

#include "platform/backends/sdl2/display_options.h"

// What the flags look like, for the usage line.
inline constexpr const char* kDisplayFlagsUsage = "[--scale N] [--fullscreen]";

// Takes the display flags (--scale N, --scale=N, --fullscreen) out of
// `args` into `options` and leaves every other argument where it was.
// Returns what is wrong with a flag's value ("" when nothing is).
std::string TakeDisplayFlags(std::vector<std::string>& args, plat::DisplayOptions& options);
