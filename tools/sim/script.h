// The simulator's script: one command a line, `#` starts a comment.
#pragma once

#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

struct Command {
  enum Type { Wait, KeyDown, KeyUp, Press, Click, Tab, Activate, Close, Ok, Dump, Png } type;
  long long number = 0;  // wait: milliseconds; keys: virtual-key code
  std::string text;      // click: button name; png: file
  int line = 0;
};

struct ScriptError : std::runtime_error {
  ScriptError(int line, const std::string& what)
      : std::runtime_error("line " + std::to_string(line) + ": " + what), line(line) {}
  int line;
};

// Reads a whole script; throws ScriptError naming the first bad line.
std::vector<Command> ParseScript(std::istream& in);

}  // namespace sim
