/*
 * Runs the game's entry function on a headless backend whose clock and events come from script
 * commands. The backend pulls commands through feed, which queues events or advances the clock,
 * and answers false once the source is exhausted or has thrown. Tarvok1_1 is left either by its
 * return, which prints the exit code and time, or by plat::EndOfInput, which yields 0 or the
 * stored ScriptError.
 */
#include "runs/replay.h"

#include <nlohmann/json.hpp>

#include "platform/application.h"
#include "platform/backends/null/headless_backend.h"
#include "shell/Tarvok1_1.h"
#include "shell/state_dump.h"

namespace sim {

int Replay(const CommandSource& next, std::ostream& out, const ReplayOptions& options) {
  // Feed keeps the error here so that it need not travel through the game's own code; it is
  // rethrown after EndOfInput has left Tarvok1_1.
  std::optional<ScriptError> bad_line;
  bool ended = false;
  auto end = [&](std::int64_t now) {
    // Both feed and the loop's end come here, so the flag holds at_end to one call.
    if (ended || !options.at_end) return;
    ended = true;
    options.at_end(now);
  };
  auto feed = [&](plat::HeadlessBackend& b) {
    std::optional<Command> command;
    try {
      command = next();
    } catch (const ScriptError& e) {
      bad_line = e;
    }
    if (!command) {
      if (!bad_line) end(b.Now());
      return false;
    }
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
      // The fields are type, key, x, y, box and name; box -1 names no box.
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
        if (!options.dumps) break;
        out << GameState().dump() << '\n';
        if (options.flush) out.flush();
        break;
      case Command::Png:
        if (options.png) options.png(c);
        break;
    }
    return true;
  };
  plat::HeadlessBackend backend(feed);
  if (options.watch) backend.Watch([&] { options.watch(backend.Now()); });
  backend.OnLoopEnd([&] { end(backend.Now()); });
  try {
    const int code = Tarvok1_1(backend);
    out << nlohmann::json{{"exit", code}, {"t", backend.Now()}}.dump() << '\n';
    return code;
  } catch (const plat::EndOfInput&) {
    if (bad_line) throw *bad_line;
    return 0;
  }
}

}  // namespace sim
