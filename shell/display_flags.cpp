/*
 * Copies the arguments that are not display flags into a second list, which replaces the caller's
 * only after the last one is read, so a bad value leaves the list as it was, though flags before
 * it have already set their options.
 */
#include "shell/display_flags.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// A whole number from 1 up, digits only.
bool ParseScale(const std::string& text, int& out) {
  // Nine digits give at most 999999999, which fits an int, so neither strtol nor the cast below
  // can overflow.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const long n = std::strtol(text.c_str(), nullptr, 10);
  if (n < 1) return false;
  out = int(n);
  return true;
}

}  // namespace

std::string TakeDisplayFlags(std::vector<std::string>& args, plat::DisplayOptions& options) {
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--fullscreen") {
      options.fullscreen = true;
    } else if (a == "--scale" || a.rfind("--scale=", 0) == 0) {
      std::string value;
      if (a == "--scale") {
        if (i + 1 == args.size()) return "--scale needs a number (1, 2, 3, ...)";
        value = args[++i];
      } else {
        value = a.substr(8);
      }
      if (!ParseScale(value, options.scale))
        return "--scale needs a whole number from 1 up, not \"" + value + "\"";
    } else {
      rest.push_back(a);
    }
  }
  args = std::move(rest);
  return "";
}
