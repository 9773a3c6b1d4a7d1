// The command line: the game's own options, and the reading of a table of
// options with and without values.
#include <gtest/gtest.h>

#include <regex>

#include "shell/command_line.h"

namespace {

using Action = Options::Action;

struct Case {
  std::vector<std::string> args;
  Action action;
  std::string error;  // empty: accepted
};

TEST(CommandLine, TheGamesOptions) {
  // The rows also fix what goes first: --help wins over --version in either order, and after --
  // even --help is a plain argument. An unknown option is named without its value, as --bogus=1
  // shows.
  const Case cases[] = {
      {{}, Action::Play, ""},
      {{"--help"}, Action::Help, ""},
      {{"-h"}, Action::Help, ""},
      {{"--version"}, Action::Version, ""},
      {{"--version", "--help"}, Action::Help, ""},
      {{"--help", "--version"}, Action::Help, ""},
      {{"--"}, Action::Play, ""},
      {{"--bogus"}, Action::Play, "unknown option '--bogus'"},
      {{"--bogus=1"}, Action::Play, "unknown option '--bogus'"},
      {{"-x"}, Action::Play, "unknown option '-x'"},
      {{"-help"}, Action::Play, "unknown option '-help'"},
      {{"--Help"}, Action::Play, "unknown option '--Help'"},
      {{"--help=yes"}, Action::Play, "option '--help' takes no value"},
      {{"-"}, Action::Play, "unexpected argument '-'"},
      {{"level5"}, Action::Play, "unexpected argument 'level5'"},
      {{"--", "--help"}, Action::Play, "unexpected argument '--help'"},
      {{"--version", "extra"}, Action::Version, "unexpected argument 'extra'"},
      {{"--record", "run.txt"}, Action::Play, ""},
      {{"--replay=run.txt", "--scale", "2"}, Action::Play, ""},
      {{"--record"}, Action::Play, "option '--record' needs a value (FILE)"},
      {{"--replay="}, Action::Play, "option '--replay': a file name, not \"\""},
      {{"--record", "a", "--replay", "b"}, Action::Play,
       "--record and --replay do not go together"},
  };
  for (const Case& c : cases) {
    // Each argument gets a space in front, so the text starts with one; the comparisons further
    // down count on that.
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    const ParsedCommandLine parsed = ParseCommandLine(c.args);
    EXPECT_EQ(parsed.error, c.error) << "args:" << shown;
    // An expected error leaves the action unchecked, so the action listed in a refused row has no
    // bearing on the result.
    if (c.error.empty()) {
      EXPECT_EQ(parsed.options.action, c.action) << "args:" << shown;
    }
    if (shown == " --record run.txt") EXPECT_EQ(parsed.options.record, "run.txt");
    if (shown.starts_with(" --replay=run")) EXPECT_EQ(parsed.options.replay, "run.txt");
  }
}

// A table of its own, with an option that takes a value, the way further
// options join the game's.
struct Counted {
  int count = 0;
  std::string last;
};
// The handlers in the table capture nothing, so they leave their results in this global.
Counted g_counted;

// A row holds the long name, the short one or null, the value's placeholder or null, the help text
// and a handler. The handler returns "" to accept; other text comes back from the parser with the
// option's name in front, as in "option '--count': not a number: 'x'".
const OptionRow kTable[] = {
    {"--count", "-c", "N", "count to N",
     [](Options&, const std::string& value) {
       // std::stoi throws on "x" and would quietly read "3x" as 3, so non-digits are turned away
       // first.
       if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
         return std::string("not a number: '" + value + "'");
       g_counted.count = std::stoi(value);
       return std::string();
     }},
    {"--flag", nullptr, nullptr, "a flag",
     [](Options&, const std::string&) {
       g_counted.last = "flag";
       return std::string();
     }},
};

TEST(CommandLine, OptionsWithAValue) {
  struct ValueCase {
    std::vector<std::string> args;
    int count;
    std::string error;
  };
  const ValueCase cases[] = {
      {{"--count", "3"}, 3, ""},
      {{"--count=4"}, 4, ""},
      {{"-c", "5"}, 5, ""},
      {{"--count", "6", "--flag"}, 6, ""},
      {{"--count"}, 0, "option '--count' needs a value (N)"},
      {{"--count="}, 0, "option '--count': not a number: ''"},
      {{"--count", "x"}, 0, "option '--count': not a number: 'x'"},
      // The word after an option with a value is its value, whatever it is.
      {{"--count", "--flag"}, 0, "option '--count': not a number: '--flag'"},
      {{"--flag=1"}, 0, "option '--flag' takes no value"},
      {{"--help"}, 0, "unknown option '--help'"},
  };
  for (const ValueCase& c : cases) {
    // Without the reset the 6 from the fourth row would still be there for the fifth, which
    // expects 0.
    g_counted = {};
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    const ParsedCommandLine parsed = ParseCommandLine(c.args, kTable);
    EXPECT_EQ(parsed.error, c.error) << "args:" << shown;
    EXPECT_EQ(g_counted.count, c.count) << "args:" << shown;
  }
}

TEST(CommandLine, TheUsageListsEveryOptionOfItsTableAndTheKeys) {
  const std::string usage = UsageText();
  EXPECT_TRUE(usage.starts_with("Usage: meldra-tarvok [OPTION]...\n")) << usage;
  // Walks the real table, so a new option is covered without touching this test.
  for (const OptionRow& row : GameOptions())
    EXPECT_NE(usage.find(row.name), std::string::npos) << row.name;
  EXPECT_NE(usage.find("  -h, --help "), std::string::npos) << usage;
  for (const char* key : {"Left, Right", "Space", "Alt+F4"})
    EXPECT_NE(usage.find(key), std::string::npos) << key;

  const std::string other = UsageText(kTable);
  // One column for the help texts, as wide as the longest option or key.
  EXPECT_TRUE(std::regex_search(other, std::regex("\n  -c, --count N +count to N\n"))) << other;
  // The distance from the line break to the help text. Before the padding, "  -c, --count N" takes
  // 15 characters and "      --flag" 12, so equal distances mean that the gaps differ by three.
  const std::size_t count_at = other.find("count to N\n") - other.rfind('\n', other.find("count to N"));
  const std::size_t flag_at = other.find("a flag\n") - other.rfind('\n', other.find("a flag\n"));
  EXPECT_EQ(count_at, flag_at) << other;
  // With no short name, six spaces stand where "  -c, " would, which keeps the long names in line.
  EXPECT_TRUE(std::regex_search(other, std::regex("\n      --flag +a flag\n"))) << other;
  EXPECT_EQ(other.find("--help"), std::string::npos) << other;
}

TEST(CommandLine, TheVersion) { EXPECT_EQ(VersionText(), "Meldra-Tarvok 1.8"); }

}  // namespace
