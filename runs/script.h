// The simulator's script: one command a line, `#` starts a comment.
#pragma once

#include <istream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct Command {
  enum Type {
    Wait, KeyDown, KeyUp, Press, Click, Tab, Activate, Close, Ok, Dump, Png, MouseDown, MouseUp
  } type;
  long long number = 0;  // wait: milliseconds; keys: virtual-key code; mouse: x
  long long y = 0;       // mouse: y (client coordinates)
  std::string text;      // click: element name; png: file
  int line = 0;
};

struct ScriptError : std::runtime_error {
  ScriptError(int line, const std::string& what)
      : std::runtime_error("line " + std::to_string(line) + ": " + what), line(line),
        message(what) {}
  int line;
  std::string message;  // what() without the line
};

// The names of the game window's elements, which `click` may name. The
// window is always built from the same description, so a script can be
// checked against them before the game starts.
std::span<const std::string_view> ElementNames();

// A run file (a game recorded by `meldra-tarvok --record`) is a script whose
// first line says so and names the game's version:
//   # Meldra-Tarvok 1.8 run file, recorded ..., scale ...
// A run of another version is refused (its game may play otherwise).
std::string RunFileHeader(const std::string& details);
// The version a run file's first line names, or nothing when the line is
// not a run file's header.
// A byte order mark before it (as some editors write UTF-8 files) is
// passed over, here and by ScriptReader.
std::optional<std::string> RunFileVersion(std::string_view first_line);
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// The version this build plays ("1.8").
const char* GameVersion();

// Reads a script line by line, as the lines arrive.
class ScriptReader {
 public:
  explicit ScriptReader(std::istream& in) : in_(in) {}
  // The next command, or nothing at the end of the text; throws
  // ScriptError for a bad line.
  std::optional<Command> Next();

 private:
  std::istream& in_;
  int line_ = 0;
};

// Reads a whole script; throws ScriptError naming the first bad line.
std::vector<Command> ParseScript(std::istream& in);

}  // namespace sim
