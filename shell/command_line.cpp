/*
 * Matches the words after the program name against a table of option rows and turns them into
 * Options or an error text. TakeCommandLine drives the rest: it parses, then either prints
 * something and returns an exit code, or hands the options over for a game. Parser and usage text
 * read the same rows, so an added row is both accepted and listed. Errors travel as strings, and
 * an empty one means success.
 */
#include "shell/command_line.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef MELDRA_VERSION
// Must be a quoted string, since VersionText joins it to the literal before it.
#define MELDRA_VERSION "1.8"
#endif

namespace {

// A whole number from 1 up, digits only; "" when it is one.
std::string TakeScale(const std::string& text, int& out) {
  const std::string wanted = "a whole number from 1 up, not \"" + text + "\"";
  // At most nine digits, so the largest value, 999999999, fits an int and strtol cannot overflow.
  // Leading zeros pass: "007" gives 7.
  if (text.empty() || text.size() > 9) return wanted;
  for (char c : text)
    if (c < '0' || c > '9') return wanted;
  const long n = std::strtol(text.c_str(), nullptr, 10);
  if (n < 1) return wanted;
  out = int(n);
  return "";
}

// Refuses only the empty name, because an empty record or replay means that the option was not
// given. Whether the file can be opened is not looked at here.
std::string TakeFile(const std::string& text, std::string& out) {
  if (text.empty()) return "a file name, not \"\"";
  out = text;
  return "";
}

const OptionRow kGameOptions[] = {
    {"--help", "-h", nullptr, "show this help and exit",
     [](Options& o, const std::string&) {
       o.action = Options::Action::Help;
       return std::string();
     }},
    {"--version", nullptr, nullptr, "show the version and exit",
     [](Options& o, const std::string&) {
       // Help wins over version in either order: --help sets the action unconditionally, and this
       // test keeps a later --version from replacing it.
       if (o.action != Options::Action::Help) o.action = Options::Action::Version;
       return std::string();
     }},
    {"--scale", nullptr, "N", "every pixel an N x N block (default: the desktop's scale)",
     [](Options& o, const std::string& value) { return TakeScale(value, o.display.scale); }},
    {"--fullscreen", nullptr, nullptr, "start on the whole screen (F11, Alt+Enter: back)",
     [](Options& o, const std::string&) {
       o.display.fullscreen = true;
       return std::string();
     }},
    {"--record", nullptr, "FILE", "write the game as a run file, for a replay or a bug report",
     [](Options& o, const std::string& value) { return TakeFile(value, o.record); }},
    {"--replay", nullptr, "FILE", "play a run file in the window (your keys are ignored)",
     [](Options& o, const std::string& value) { return TakeFile(value, o.replay); }},
};

// The alias is tested for null first, because comparing a std::string with a null pointer is
// undefined.
const OptionRow* Find(std::span<const OptionRow> table, const std::string& name) {
  for (const OptionRow& row : table)
    if (name == row.name || (row.alias && name == row.alias)) return &row;
  return nullptr;
}

// "  -h, --help" or "      --scale N": the left column of the usage.
std::string Label(const OptionRow& row) {
  // Six spaces are as wide as "  -h, ", so the long names line up with or without an alias.
  std::string label = row.alias ? std::string("  ") + row.alias + ", " : std::string(6, ' ');
  label += row.name;
  if (row.value) label += std::string(" ") + row.value;
  return label;
}

}  // namespace

std::span<const OptionRow> GameOptions() { return kGameOptions; }

// Stops at the first error and keeps its text. Options apply from left to right, so a repeated one
// overwrites the earlier value, and a wrong word after --help still makes the whole line an error.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args,
                                   std::span<const OptionRow> table) {
  ParsedCommandLine parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Ends the options. The game takes no other arguments, so a word after it is an error, while
    // "--" at the end is accepted.
    if (word == "--") {
      if (i + 1 < args.size()) parsed.error = "unexpected argument '" + args[i + 1] + "'";
      break;
    }
    if (word.size() < 2 || word[0] != '-') {
      parsed.error = "unexpected argument '" + word + "'";
      break;
    }
    // "--name=value" names the option before the '='.
    const std::size_t eq = word.starts_with("--") ? word.find('=') : std::string::npos;
    // Without an '=' eq is npos and substr returns the whole word. "--scale=2" gives eq 7, the
    // name "--scale" and the value "2"; "-h=2" is not split and ends as an unknown option.
    const std::string name = word.substr(0, eq);
    const OptionRow* row = Find(table, name);
    if (!row) {
      parsed.error = "unknown option '" + name + "'";
      break;
    }
    std::string value;
    if (row->value) {
      if (eq != std::string::npos) {
        value = word.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        // Takes the next word whatever it looks like and steps over it: in "--scale --help" the
        // value is "--help", which TakeScale then refuses.
        value = args[++i];
      } else {
        parsed.error = "option '" + name + "' needs a value (" + row->value + ")";
        break;
      }
    } else if (eq != std::string::npos) {
      parsed.error = "option '" + name + "' takes no value";
      break;
    }
    if (std::string error = row->apply(parsed.options, value); !error.empty()) {
      parsed.error = "option '" + name + "': " + error;
      break;
    }
  }
  // Checked after the loop, since the two may come in either order, and only when no earlier error
  // would be replaced.
  if (parsed.error.empty() && !parsed.options.record.empty() && !parsed.options.replay.empty())
    parsed.error = "--record and --replay do not go together";
  return parsed;
}

std::string UsageText(std::span<const OptionRow> table) {
  static const char* const kKeys[][2] = {
      {"Left, Right", "move the ship"},
      {"Space", "fire (up to three shots at a time)"},
      {"F11, Alt+Enter", "the whole screen, or the window again"},
      {"Alt+F4", "end the game"},
  };
  // The width is that of the longest label in either list, so both help columns line up and the
  // subtraction in line cannot go below zero. For the game's options it is 19, from "
  // --record FILE", and the help starts after 21 characters.
  std::size_t width = 0;
  for (const OptionRow& row : table) width = std::max(width, Label(row).size());
  // The 2 stands for the indent that is put before each key when its line is written.
  for (const auto& key : kKeys) width = std::max(width, std::strlen(key[0]) + 2);
  auto line = [&](const std::string& label, const char* help) {
    return label + std::string(width - label.size() + 2, ' ') + help + "\n";
  };
  std::string text =
      "Usage: meldra-tarvok [OPTION]...\n"
      "A small arcade game: shoot the five alien ships before they reach the\n"
      "navy line at the bottom of the window.\n"
      "\n"
      "Options:\n";
  for (const OptionRow& row : table) text += line(Label(row), row.help);
  text += "\nKeys:\n";
  for (const auto& key : kKeys) text += line(std::string("  ") + key[0], key[1]);
  text +=
      "\n"
      "The game reads its pictures and sounds from the folders images/ and\n"
      "media/ of the folder it is started in; the installed command starts it\n"
      "in the game's data folder. More in meldra-tarvok(6).\n";
  return text;
}

std::string VersionText() { return "Meldra-Tarvok " MELDRA_VERSION; }

// Leaves options untouched when the command line is wrong, because the error returns before the
// assignment.
std::optional<int> TakeCommandLine(int argc, char** argv, Options& options) {
  // With an argc of 0 there is no program name to skip; min then gives an empty range instead of
  // one that starts past its end.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  const ParsedCommandLine parsed = ParseCommandLine(args);
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "meldra-tarvok: %s\n%s", parsed.error.c_str(), UsageText().c_str());
    return 2;
  }
  options = parsed.options;
  switch (options.action) {
    case Options::Action::Help:
      std::fputs(UsageText().c_str(), stdout);
      // Output may sit in the buffer until the flush, so this is where a failed write, as on a
      // full disk, shows and becomes exit code 1.
      return std::fflush(stdout) == 0 ? 0 : 1;
    case Options::Action::Version:
      std::printf("%s\n", VersionText().c_str());
      return std::fflush(stdout) == 0 ? 0 : 1;
    case Options::Action::Play:
      break;
  }
  return std::nullopt;
}
