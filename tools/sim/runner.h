// The simulator's way of running a script: the replay of runs/replay.h,
// with screenshots.
#pragma once

#include <ostream>
#include <vector>

#include "runs/replay.h"
#include "runs/script.h"

namespace sim {

// Prints a JSON line for every `dump`, and {"exit": CODE, "t": MS} when the
// program ends. Returns the program's exit code, or 0 at the end of the
// script.
int RunSimulation(const std::vector<Command>& script, std::ostream& out);

// The same, taking each command from `next` only when the game is ready for
// it, and flushing every line at once, so that a player can read a dump
// before it decides what to send. A ScriptError from `next` ends the game
// and is thrown on once the game is gone.
int RunSimulation(const CommandSource& next, std::ostream& out);

}  // namespace sim
