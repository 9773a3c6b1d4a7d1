// Run files: a game recorded as the simulator's script (`meldra-tarvok
// --record FILE`), and the script read back as timed input for the window
// (`meldra-tarvok --replay FILE`). The clock the times are counted on is the
// game clock of platform/game_clock.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/game_clock.h"
#include "runs/script.h"

// Writes the run as the game goes: a header (version, date, scale) before
// the first line, a `wait` up to each input and the input's command, and at
// the end the game's state as a comment ("# final state {...}", the
// simulator's dump). Every input line is flushed at once, and the time
// between inputs at least every second, so that a crash or a kill loses at
// most the last second.
class RunWriter {
 public:
  // Takes `file` (open for writing) and closes it. `scale` gives the
  // window's scale factor for the header.
  RunWriter(std::FILE* file, std::function<int()> scale);
  ~RunWriter();
  RunWriter(const RunWriter&) = delete;
  RunWriter& operator=(const RunWriter&) = delete;

  // The game took `e` with its clock at `at`.
  void Taken(const plat::Event& e, std::int64_t at);
  // Ticks ran at `at`.
  void Passed(std::int64_t at);
  // The loop has ended at `at`: the last wait and the final state.
  void End(std::int64_t at);
  // The run as End would close it at `at` with the game's `state` (its
  // dump), without writing anything: the run so far that the browser's
  // page enters on the board at a panel. "" while nothing is written.
  std::string Closed(std::int64_t at, const std::string& state) const;

  // The writer recording the game that runs, or nullptr.
  static const RunWriter* Recording();

  // Connects the writer to the clock the game runs on.
  void Attach(plat::GameClock& clock);

 private:
  void WaitUntil(std::int64_t at);
  void Line(const std::string& text);
  // What End writes at `at` with `state`.
  std::vector<std::string> EndLines(std::int64_t at, const std::string& state) const;

  std::FILE* file_;
  std::string text_;  // what the file holds
  std::function<int()> scale_;
  bool headed_ = false;
  bool ended_ = false;
  std::int64_t written_ = 0;  // the game time the file has come to
};

// The script's input as events at their game-clock instants (`dump` and
// `png` have no place in the window and are left out).
std::vector<plat::GameClock::Timed> RunInput(const std::vector<sim::Command>& script);
// How long the script runs: its waits added up.
std::int64_t RunLength(const std::vector<sim::Command>& script);

// Reads a run file whole; throws sim::ScriptError naming the first bad
// line, or std::runtime_error when it cannot be read.
std::vector<sim::Command> ReadRunFile(const std::string& path);
