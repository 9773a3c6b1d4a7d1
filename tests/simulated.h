// The simulator's state at the end of a script, as its `dump` gives it:
// what the run-file tests hold a replay to.
#pragma once

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "runner.h"
#include "runs/script.h"

namespace test {

inline nlohmann::json SimulatedEnd(const std::string& script) {
  std::istringstream in(script + "dump\n");
  std::ostringstream out;
  sim::RunSimulation(sim::ParseScript(in), out);
  std::istringstream lines(out.str());
  nlohmann::json last;
  for (std::string line; std::getline(lines, line);)
    if (nlohmann::json j = nlohmann::json::parse(line); j.contains("vars")) last = j;
  return last;
}

}  // namespace test
