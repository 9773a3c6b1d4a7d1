/*
 * Finds the process's open input devices by reading where each link in /proc/self/fd points and
 * comparing the start of that path.
 */
#include "input_devices.h"

#ifdef __linux__
#include <dirent.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <string>

namespace plat {

std::vector<int> OpenInputDeviceFds() {
  std::vector<int> fds;
#ifdef __linux__
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  const int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int fd = std::atoi(e->d_name);
    // The listing's own descriptor shows up in it too, and closedir ends it.
    if (fd == own) continue;
    char target[256];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    // readlink writes no terminating zero, so the length comes from `n`.
    const std::string path(target, std::size_t(n));
    if (path.rfind("/dev/input/event", 0) == 0 || path.rfind("/dev/input/js", 0) == 0 ||
        path.rfind("/dev/hidraw", 0) == 0)
      fds.push_back(fd);
  }
  closedir(dir);
#endif
  return fds;
}

}  // namespace plat
