// Runs the real program entry on the headless backend, fed by a script.
#pragma once

#include <ostream>
#include <vector>

#include "script.h"

namespace sim {

// Prints a JSON line for every `dump`, and {"exit": CODE, "t": MS} when the
// program ends. Returns the program's exit code, or 0 at the end of the
// script.
int RunSimulation(const std::vector<Command>& script, std::ostream& out);

}  // namespace sim
