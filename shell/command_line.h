// The game's command line: --help, --version, and whatever else a player
// may ask for before the window opens. The options are rows of a table
// (GameOptions); a new one is a row and, if it carries a setting, a field
// of Options.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/display_options.h"

// What the command line asked of the game.
struct Options {
  enum class Action { Play, Help, Version } action = Action::Play;
  plat::DisplayOptions display;  // --scale N, --fullscreen
  std::string record;            // --record FILE: the run file to write
  std::string replay;            // --replay FILE: the run file to play
};

struct OptionRow {
  const char* name;   // "--help"
  const char* alias;  // "-h", or nullptr
  // The value's name in the usage ("N"), or nullptr for an option without
  // a value. A value follows as the next word or after '='.
  const char* value;
  const char* help;   // one line of the usage
  // Takes the option into `options`; returns an error text ("" when fine).
  std::function<std::string(Options& options, const std::string& value)> apply;
};

// The game's own options, in the order the usage lists them.
std::span<const OptionRow> GameOptions();

struct ParsedCommandLine {
  Options options;
  std::string error;  // empty when the command line is good
};

// Reads the words after the program name against `table`.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args,
                                   std::span<const OptionRow> table = GameOptions());

// The usage: the command, the options of `table`, the keys.
std::string UsageText(std::span<const OptionRow> table = GameOptions());

// "Meldra-Tarvok 1.8".
std::string VersionText();

// Reads argv; answers --help and --version on standard output, a wrong
// command line with the usage on standard error. Returns the exit code when
// the program ends here (0, or 2 for a wrong command line), nothing when the
// game is to be played with `options`.
std::optional<int> TakeCommandLine(int argc, char** argv, Options& options);
