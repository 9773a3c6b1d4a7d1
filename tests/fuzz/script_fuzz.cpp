// Fuzz target: the simulator's script reader, with any text a script file
// can hold.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "runs/script.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The size is passed because the bytes have no terminator and may hold zeros, which the parser
  // must also face.
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  try {
    const std::vector<sim::Command> script = sim::ParseScript(in);
    int line = 0;
    for (const sim::Command& c : script) {
      // Starting from 0, this also demands that the first command's line is at least 1.
      Require(c.line > line);  // one command a line, in order
      line = c.line;
      switch (c.type) {
        case sim::Command::Wait:
          Require(c.number >= 0 && c.number <= (1LL << 40));
          break;
        case sim::Command::KeyDown:
        case sim::Command::KeyUp:
        case sim::Command::Press:
          Require(c.number >= 0 && c.number <= 65535);
          break;
        case sim::Command::Click: {
          // One result serves both ends of the search, as iterators from two calls need not belong
          // to the same container.
          const auto names = sim::ElementNames();
          Require(std::find(names.begin(), names.end(), c.text) != names.end());
          break;
        }
        case sim::Command::MouseDown:
        case sim::Command::MouseUp:
          // Unlike key codes, mouse positions may be negative, for points left of or above the
          // window.
          Require(c.number >= -65535 && c.number <= 65535 && c.y >= -65535 && c.y <= 65535);
          Require(c.text.empty());
          break;
        case sim::Command::Png:
          Require(!c.text.empty() && c.text.find_first_of(" \t\n#") == std::string::npos);
          break;
        default:
          // Commands without an argument must leave these fields at zero or empty. A new command
          // type that carries one aborts here until it gets its own case.
          Require(c.number == 0 && c.y == 0 && c.text.empty());
      }
    }
  } catch (const sim::ScriptError& e) {
    // Names the line, which exists in the text.
    Require(e.line >= 1);
    Require(std::string(e.what()).rfind("line " + std::to_string(e.line) + ": ", 0) == 0);
  }
  return 0;
}
