/*
 * Judges a run in stages, the first failure returning a refusal: header, script, length, claimed
 * final state, replay, comparison, and whether a game ended. The replay feeds the parsed commands
 * to the simulator while a watcher looks at the panels and remembers the last game that ended.
 * Score, level and time come from that watcher; the state named in the file can only get the run
 * refused.
 */
#include "runs/outcome.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "platform/application.h"
#include "runs/replay.h"
#include "runs/run_file.h"
#include "runs/script.h"
#include "shell/Tarvok1_01.h"
#include "shell/state_dump.h"

namespace runs {

namespace {

using nlohmann::json;

constexpr std::string_view kFinalState = "# final state ";

// The outcome is passed by value and handed back, so fields filled in earlier, such as the version
// and the length, survive in the refusal.
Outcome Refused(Outcome o, std::string kind, std::string reason) {
  o.counts = false;
  o.reason_kind = std::move(kind);
  o.reason = std::move(reason);
  return o;
}

// The state a run file says its game ended in: its last "# final state"
// line, if it has one.
std::optional<std::string> ClaimedFinalState(const std::string& text) {
  std::optional<std::string> found;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kFinalState)) found = std::string(line.substr(kFinalState.size()));
    // Without a final newline this lands one past the size, which ends the loop. Later matches
    // overwrite earlier ones, so the last line wins.
    at = end + 1;
  }
  return found;
}

std::string Shown(const json& j) {
  std::string s = j.dump();
  // 77 characters and three dots make 80.
  return s.size() > 80 ? s.substr(0, 77) + "..." : s;
}

// Follows the game from the outside, between its steps: where a game
// starts and where it ends.
class GameWatch {
 public:
  // A panel stays up over many looks, so only the change from hidden to shown counts as an end. A
  // later game overwrites the result of an earlier one.
  void Look(std::int64_t now) {
    auto* app = plat::Application::Current();
    auto* game = app ? dynamic_cast<TTarvok*>(app->MainForm()) : nullptr;
    if (!game) return;
    const bool lost = game->panlose->Visible;
    const bool over = game->panend->Visible;
    if (lost && !lost_) {
      // The lost panel shows the game's score; the referee has set the
      // level back to 1 already, so the level is the one seen before.
      Ended(ParseScore(game->labscore2->Text), level_, now);
    } else if (over && !over_) {
      // The referee has already raised Level to 11 when this panel shows, hence the fixed 10.
      Ended(Score, 10, now);
    }
    // "Neu beginnen !" hid the lost panel: a new game starts here.
    if (lost_ && !lost) start_ = now;
    lost_ = lost;
    over_ = over;
    // Held still while either panel is up, so the value from before the referee's reset is there
    // when the game ends.
    if (!lost && !over) level_ = Level;
  }

  bool any_ended = false;
  int score = 0, level = 0;
  std::int64_t game_ms = 0;

 private:
  static int ParseScore(const std::string& text) {
    // Stays 0 when the text does not begin with a number or the number does not fit an int.
    int v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
  }
  void Ended(int s, int l, std::int64_t now) {
    any_ended = true;
    score = s;
    level = l;
    game_ms = now - start_;
  }

  bool lost_ = false, over_ = false;
  int level_ = 1;
  std::int64_t start_ = 0;
};

}  // namespace

Outcome ReplayOutcome(const std::string& text, const Limits& limits) {
  Outcome o;
  const std::string first_line = text.substr(0, text.find('\n'));
  const std::optional<std::string> version =
      sim::RunFileVersion(first_line.ends_with('\r') ? first_line.substr(0, first_line.size() - 1)
                                                     : first_line);
  if (!version)
    return Refused(o, "version",
                   "the file does not begin as a run file does (\"" +
                       sim::RunFileHeader("recorded ...") + "\")");
  o.version = *version;

  std::vector<sim::Command> script;
  try {
    std::istringstream in(text);
    script = sim::ParseScript(in);
  } catch (const sim::ScriptError& e) {
    return Refused(o, e.line == 1 ? "version" : "bad_line", e.what());
  }
  for (const sim::Command& c : script)
    if (c.type == sim::Command::Png)
      return Refused(o, "bad_line",
                     "line " + std::to_string(c.line) + ": \"png\" has no place in a run file");
  // Stored before the test, so a run refused for its length still reports it. A run of exactly the
  // limit passes.
  o.length_ms = RunLength(script);
  if (o.length_ms > limits.game_ms)
    return Refused(o, "game_time_limit",
                   "the run lasts " + std::to_string(o.length_ms / 1000) +
                       " s of game time, more than the limit of " +
                       std::to_string(limits.game_ms / 1000) + " s");

  json claimed;
  const std::optional<std::string> claimed_text = ClaimedFinalState(text);
  if (claimed_text) {
    // With false as the last argument a syntax error gives a discarded value instead of an
    // exception.
    claimed = json::parse(*claimed_text, nullptr, false);
    if (claimed.is_discarded() || !claimed.is_object())
      return Refused(o, "final_state", "the final state the file names is not a JSON object");
  }

  GameWatch watch;
  // Null until at_end runs, which is how the code below tells that the replay reached its end.
  json reached;
  std::size_t next = 0;
  sim::ReplayOptions options;
  options.watch = [&](std::int64_t now) { watch.Look(now); };
  options.at_end = [&](std::int64_t now) {
    // One more look, so that a panel raised by the last step is counted.
    watch.Look(now);
    reached = GameState();
  };
  // `dump` lines only look at the game: passed over here, they cost no
  // more than any other line, and the replay is the same.
  options.dumps = false;
  std::ostringstream dumps;
  try {
    sim::Replay([&]() -> std::optional<sim::Command> {
      if (next == script.size()) return std::nullopt;
      return script[next++];
    }, dumps, options);
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the file, so it is passed on to the caller and not
    // turned into a refusal.
    throw;
  } catch (const std::exception& e) {
    return Refused(o, "error", std::string("the replay failed: ") + e.what());
  }

  if (claimed_text) {
    if (reached.is_null())
      return Refused(o, "final_state", "the replay ended before the state the file names");
    // The patch would turn the reached state into the claimed one, so it is empty when they are
    // equal. Only its first entry is reported; a key that just one side has reads "nothing" on the
    // other.
    const json patch = json::diff(reached, claimed);
    if (!patch.empty()) {
      const std::string path = patch[0].value("path", "");
      json::json_pointer pointer(path);
      const std::string replay = reached.contains(pointer) ? Shown(reached[pointer]) : "nothing";
      const std::string file = claimed.contains(pointer) ? Shown(claimed[pointer]) : "nothing";
      return Refused(o, "final_state",
                     "the replay does not end in the state the file names: at " + path +
                         " the replay has " + replay + ", the file " + file);
    }
  }
  // Set before the next test, so a run in which no game ended still carries its final state.
  if (!reached.is_null()) o.final_state = reached.dump();
  if (!watch.any_ended)
    return Refused(o, "no_game_ended", "no game of this run ended (no lost or end panel showed)");
  o.counts = true;
  o.score = watch.score;
  o.level = watch.level;
  o.game_ms = watch.game_ms;
  return o;
}

}  // namespace runs
