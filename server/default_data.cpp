// The folder of the game's data where --data names none, which each build
// of the program names in MELDRA_DATA_DIRS (folders separated by ':'): the
// first of them that holds images/, else the last. The build tree's
// program (server/CMakeLists.txt) looks in the source tree, then in the
// installed game's data; the package's (cmake/scores_package.cmake) in the
// package's own copy only, whatever else is on the machine.
#include <filesystem>
#include <string>

#include "server/service_options.h"

#ifndef MELDRA_DATA_DIRS
#error "the build names the folders of the game's data in MELDRA_DATA_DIRS"
#endif

namespace scores {

std::string DefaultDataDir() {
  namespace fs = std::filesystem;
  const std::string dirs = MELDRA_DATA_DIRS;
  for (std::size_t start = 0;;) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
    std::error_code ec;
    if (end == std::string::npos || fs::is_directory(fs::path(dir) / "images", ec)) return dir;
    start = end + 1;
  }
}

}  // namespace scores
