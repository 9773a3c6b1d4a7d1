/*
 * Both overloads feed Replay from a command source, either a stored script or the caller's own,
 * and share one screenshot callback; only the caller's source gets flushing.
 */
#include "runner.h"

#include <iostream>

#include "inspect.h"

namespace sim {

namespace {

ReplayOptions WithScreenshots(bool flush) {
  ReplayOptions options;
  options.flush = flush;
  options.png = [](const Command& c) {
    // A std::exception is reported to stderr and goes no further, so Replay sees a normal return.
    try {
      WritePng(c.text);
    } catch (const std::exception& e) {
      std::cerr << "line " << c.line << ": " << e.what() << '\n';
    }
  };
  return options;
}

}  // namespace

int RunSimulation(const std::vector<Command>& script, std::ostream& out) {
  std::size_t i = 0;
  return Replay([&]() -> std::optional<Command> {
    // At the end i stays put, so further calls keep returning nullopt.
    if (i == script.size()) return std::nullopt;
    return script[i++];
  }, out, WithScreenshots(false));
}

int RunSimulation(const CommandSource& next, std::ostream& out) {
  return Replay(next, out, WithScreenshots(true));
}

}  // namespace sim
