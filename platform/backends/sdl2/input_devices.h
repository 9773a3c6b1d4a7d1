// The input device files the process has open (the game controllers SDL
// opened: /dev/input/event*, /dev/hidraw*), so that the loop can sleep on
// them as on the X connection and wake the moment a pad reports.
#pragma once

#include <vector>

namespace plat {

// Their descriptors; none on systems without /proc/self/fd.
std::vector<int> OpenInputDeviceFds();

}  // namespace plat
