#include "runner.h"

#include <cstdio>
#include <iostream>

#include "inspect.h"
#include "platform/application.h"
#include "platform/backends/null/headless_backend.h"
#include "shell/Tarvok1_1.h"

namespace sim {

namespace {

// Runs commands from `next` until it has none or the program ends.
int Run(const CommandSource& next, std::ostream& out, bool flush) {
  std::optional<ScriptError> bad_line;
  auto feed = [&](plat::HeadlessBackend& b) {
    std::optional<Command> command;
    try {
      command = next();
    } catch (const ScriptError& e) {
      bad_line = e;
    }
    if (!command) return false;
    const Command& c = *command;
    using E = plat::Event;
    switch (c.type) {
      case Command::Wait: b.Advance(c.number); break;
      case Command::KeyDown: b.Queue({E::KeyDown, int(c.number)}); break;
      case Command::KeyUp: b.Queue({E::KeyUp, int(c.number)}); break;
      case Command::Press:
        b.Queue({E::KeyDown, int(c.number)});
        b.Queue({E::KeyUp, int(c.number)});
        break;
      case Command::Click: b.Queue({E::Click, 0, 0, 0, -1, c.text}); break;
      case Command::Tab:
        b.Queue({E::KeyDown, 9});
        b.Queue({E::KeyUp, 9});
        break;
      case Command::MouseDown: b.Queue({E::MouseDown, 0, int(c.number), int(c.y)}); break;
      case Command::MouseUp: b.Queue({E::MouseUp, 0, int(c.number), int(c.y)}); break;
      case Command::Activate: b.Queue({E::Activate}); break;
      case Command::Close: b.Queue({E::Close}); break;
      case Command::Ok: b.Queue({E::BoxOk}); break;
      case Command::Dump:
        out << DumpState().dump() << '\n';
        if (flush) out.flush();
        break;
      case Command::Png:
        try {
          WritePng(c.text);
        } catch (const std::exception& e) {
          std::cerr << "line " << c.line << ": " << e.what() << '\n';
        }
        break;
    }
    return true;
  };
  plat::HeadlessBackend backend(feed);
  try {
    const int code = Tarvok1_1(backend);
    out << nlohmann::json{{"exit", code}, {"t", backend.Now()}}.dump() << '\n';
    return code;
  } catch (const plat::EndOfInput&) {
    if (bad_line) throw *bad_line;
    return 0;
  }
}

}  // namespace

int RunSimulation(const std::vector<Command>& script, std::ostream& out) {
  std::size_t i = 0;
  return Run([&]() -> std::optional<Command> {
    if (i == script.size()) return std::nullopt;
    return script[i++];
  }, out, false);
}

int RunSimulation(const CommandSource& next, std::ostream& out) { return Run(next, out, true); }

}  // namespace sim
