// A script or run file played on the real program entry, on the headless
// backend: the game on a virtual clock, fed by the script's commands. The
// simulator, the tests and the score service's verifiers replay with this.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "runs/script.h"

namespace sim {

// Gives the next command, or nothing at the end of the script; may throw
// ScriptError.
using CommandSource = std::function<std::optional<Command>()>;

struct ReplayOptions {
  // Every `dump` line is flushed at once.
  bool flush = false;
  // Whether `dump` prints the state. It only looks at the game, so without
  // it a replay goes exactly as with it; the score service's verifiers pass
  // it over, so that a `dump` line costs them no more than any other line
  // (a step of the game's loop), not the state's JSON each time.
  bool dumps = true;
  // `png FILE`: what to do with it (the simulator writes a screenshot);
  // without, the line is passed over.
  std::function<void(const Command&)> png;
  // Called each time the game has taken an input or run its due ticks and
  // would wait for the next: the game can be looked at between any two
  // steps of its own, at the clock's instant `now`.
  std::function<void(std::int64_t now)> watch;
  // Called once, with the game still up (its state is the one the script
  // leads to): when the script has no more commands, or when the program
  // has ended its loop before that (the window closed).
  std::function<void(std::int64_t now)> at_end;
};

// Prints a JSON line for every `dump`, and {"exit": CODE, "t": MS} when the
// program ends. Returns the program's exit code, or 0 at the end of the
// script. A ScriptError from `next` ends the game and is thrown on once the
// game is gone.
int Replay(const CommandSource& next, std::ostream& out, const ReplayOptions& options = {});

}  // namespace sim
