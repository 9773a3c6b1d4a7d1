// What a replayed run comes to: the last game that ended, with the score,
// level and game time the game itself showed, and every kind of run that
// does not count refused with its reason.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "bot.h"
#include "harness.h"
#include "runner.h"
#include "runs/outcome.h"
#include "runs/script.h"
#include "simulated.h"

namespace {

using nlohmann::json;

std::string Header() { return sim::RunFileHeader("recorded 2026-12-17 07:00:00 UTC, scale 1") + "\n"; }

// The simulator's state after `script`.
json StateAfter(const std::string& script) { return test::SimulatedEnd(script); }

// The first instant after `before` (a script) at which the lost panel
// shows, found by asking the simulator, as a player would look at it.
std::int64_t FirstLostAfter(const std::string& before, std::int64_t from, std::int64_t to) {
  auto lost = [&](std::int64_t t) {
    return StateAfter(before + "wait " + std::to_string(t) + "\n")["elements"]["panlose"]["Visible"]
        .get<bool>();
  };
  EXPECT_FALSE(lost(from));
  EXPECT_TRUE(lost(to));
  while (to - from > 1) {
    const std::int64_t mid = (from + to) / 2;
    (lost(mid) ? to : from) = mid;
  }
  return to;
}

// Games the scripted player plays from `play_from` to `play_to` (and
// before, it only clicks the panels' buttons), leaving the game alone
// otherwise, until `total_ms`; written down as a run file as it goes, with what the
// player saw on the panels.
struct Played {
  std::string run;
  std::vector<int> lost_scores;     // labscore2 each time the lost panel came up
  std::vector<int> lost_levels;     // the level played when it came up
  int end_score = -1;               // Score when the end panel came up
};

class WritingHands : public test::Hands {
 public:
  WritingHands(plat::HeadlessBackend& b, std::string& out) : b_(b), out_(out) {}
  void Down(int key) override { Line("keydown " + std::to_string(key)), b_.Queue({plat::Event::KeyDown, key}); }
  void Up(int key) override { Line("keyup " + std::to_string(key)), b_.Queue({plat::Event::KeyUp, key}); }
  void Click(const std::string& name) override {
    Line("click " + name);
    b_.Queue({plat::Event::Click, 0, 0, 0, -1, name});
  }
  void Wait(int ms) override {
    Line("wait " + std::to_string(ms));
    b_.Advance(ms);
  }

 private:
  void Line(const std::string& l) { out_ += l + "\n"; }
  plat::HeadlessBackend& b_;
  std::string& out_;
};

Played PlayAndWrite(std::int64_t play_from, std::int64_t play_to, std::int64_t total_ms) {
  Played p;
  p.run = Header();
  test::BotReport report;
  test::Bot bot(report);
  bool lost_seen = false, end_seen = false;
  int level = 1;
  test::RunGameFed([&](plat::HeadlessBackend& b) {
    if (b.Now() >= total_ms) return false;
    const TTarvok& g = test::Game();
    WritingHands hands(b, p.run);
    if (g.panlose->Visible && !lost_seen) {
      p.lost_scores.push_back(std::stoi(g.labscore2->Text.Get()));
      p.lost_levels.push_back(level);
    }
    if (g.panend->Visible && !end_seen) p.end_score = Score;
    lost_seen = g.panlose->Visible;
    end_seen = g.panend->Visible;
    if (!g.panlose->Visible && !g.panend->Visible) level = Level;
    if ((b.Now() >= play_from || g.panlose->Visible || g.panend->Visible) && b.Now() < play_to) {
      bot.Step(test::SightOf(g), hands);
    } else {
      hands.Wait(20);
    }
    return true;
  });
  return p;
}

TEST(RunOutcome, ALostGameCountsWithItsScoreLevelAndTheInstantItsPanelShowed) {
  const std::string run = Header() + "keydown 39\nwait 300\nkeyup 39\nwait 40000\n";
  const runs::Outcome o = runs::ReplayOutcome(run);
  ASSERT_TRUE(o.counts) << o.reason;
  EXPECT_EQ(o.version, sim::GameVersion());
  EXPECT_EQ(o.score, 0);
  EXPECT_EQ(o.level, 1);
  EXPECT_EQ(o.game_ms, FirstLostAfter("keydown 39\nwait 300\nkeyup 39\n", 0, 40000) + 300);
  EXPECT_EQ(o.length_ms, 40300);
}

TEST(RunOutcome, TheLastGameThatEndedCountsTimedFromTheClickThatStartedIt) {
  // Two games lost without a shot: the second, started by the click, ends
  // as far from the click as the first from the start.
  const std::string first = "wait 40000\n";
  const std::string run = Header() + first + "click btnlose\nwait 40000\n";
  const runs::Outcome o = runs::ReplayOutcome(run);
  ASSERT_TRUE(o.counts) << o.reason;
  const std::int64_t second = FirstLostAfter(first + "click btnlose\n", 0, 40000);
  EXPECT_EQ(o.game_ms, second);
  EXPECT_EQ(o.length_ms, 80000);

  // The game is lost without a shot; the scripted player starts again,
  // scores, and lets the formation land: the outcome is what the second
  // lost panel showed.
  const Played p = PlayAndWrite(30000, 60000, 120000);
  ASSERT_GE(p.lost_scores.size(), 2u) << "the player was to lose twice";
  ASSERT_GT(p.lost_scores.back(), 0) << "the player was to score before the last loss";
  const runs::Outcome played = runs::ReplayOutcome(p.run);
  ASSERT_TRUE(played.counts) << played.reason;
  EXPECT_EQ(played.score, p.lost_scores.back());
  EXPECT_EQ(played.level, p.lost_levels.back());
}

TEST(RunOutcome, AWonGameCountsWithTheScoreAtTheEndPanelAndLevelTen) {
  const Played p = PlayAndWrite(0, 200000, 200000);
  ASSERT_GT(p.end_score, 0) << "the player was to win all ten levels";
  const runs::Outcome o = runs::ReplayOutcome(p.run);
  ASSERT_TRUE(o.counts) << o.reason;
  EXPECT_EQ(o.score, p.end_score);
  EXPECT_EQ(o.level, 10);
  EXPECT_GT(o.game_ms, 60000);
  EXPECT_LE(o.game_ms, o.length_ms);
}

TEST(RunOutcome, RunsThatDoNotCountAreRefusedWithTheirReasons) {
  const std::string lost = "wait 40000\n";
  json final_state = StateAfter(lost);
  final_state.erase("t");
  const json replayed = StateAfter(lost);
  json higher = replayed;
  higher["vars"]["Score"] = 500;
  struct Case {
    const char* what;
    std::string run;
    const char* kind;
    const char* reason;  // part of the reason
    runs::Limits limits{};
  } cases[] = {
      {"no header", lost, "version", "does not begin as a run file"},
      {"another version", "# Meldra-Tarvok 1.7 run file, recorded x\n" + lost, "version",
       "Meldra-Tarvok 1.7"},
      {"a bad line", Header() + "wait 100\njump 3\n" + lost, "bad_line",
       "line 3: unknown command \"jump\""},
      {"cut in a line", Header() + "wait 100\nkeydown 3", "no_game_ended", "no game"},
      {"cut in a word", Header() + lost + "keyd", "bad_line", "unknown command \"keyd\""},
      {"cut before the end of a game", Header() + "wait 15000\n", "no_game_ended", "no game"},
      {"a screenshot", Header() + "png /tmp/x.png\n" + lost, "bad_line", "\"png\" has no place"},
      {"too long", Header() + lost, "game_time_limit", "more than the limit of 30 s",
       runs::Limits{30000}},
      {"a higher score claimed", Header() + lost + "# final state " + higher.dump() + "\n",
       "final_state", "at /vars/Score the replay has 0, the file 500"},
      {"a final state that is no state", Header() + lost + "# final state {\"vars\": [1,\n",
       "final_state", "not a JSON object"},
      {"a time going backwards", Header() + "wait -5\n" + lost, "bad_line", "line 2"},
      {"a byte order mark without a header", "\xEF\xBB\xBF" + lost, "version",
       "does not begin as a run file"},
      {"two byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + Header() + lost, "version",
       "does not begin as a run file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const runs::Outcome o = runs::ReplayOutcome(c.run, c.limits);
    EXPECT_FALSE(o.counts);
    EXPECT_EQ(o.reason_kind, c.kind);
    EXPECT_NE(o.reason.find(c.reason), std::string::npos) << o.reason;
  }
  // The same run with its true final state counts.
  const runs::Outcome honest =
      runs::ReplayOutcome(Header() + lost + "# final state " + replayed.dump() + "\n");
  EXPECT_TRUE(honest.counts) << honest.reason;
}

// Some editors begin a UTF-8 file with a byte order mark: the run is the
// same game, in the service's replay as in the game's and the simulator's
// reader, with CR LF line ends too.
TEST(RunOutcome, AByteOrderMarkBeforeTheHeaderIsPassedOver) {
  const std::string run = Header() + "wait 40000\n";
  const runs::Outcome plain = runs::ReplayOutcome(run);
  ASSERT_TRUE(plain.counts) << plain.reason;
  std::string crlf;
  for (char c : run) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const std::string& marked : {"\xEF\xBB\xBF" + run, "\xEF\xBB\xBF" + crlf}) {
    const runs::Outcome o = runs::ReplayOutcome(marked);
    ASSERT_TRUE(o.counts) << o.reason;
    EXPECT_EQ(o.version, plain.version);
    EXPECT_EQ(o.score, plain.score);
    EXPECT_EQ(o.game_ms, plain.game_ms);
    std::istringstream in(marked);
    EXPECT_EQ(sim::ParseScript(in).size(), 1u);
  }
}

}  // namespace

namespace {

TEST(RunOutcome, TheFinalStateIsTheSimulatorsAndTheSameForTheSameGameWhateverItsFileHolds) {
  // A game played by the scripted player: its file dressed up in ways that
  // change nothing of the game, and games that differ.
  const Played p = PlayAndWrite(0, 30000, 60000);
  const runs::Outcome plain = runs::ReplayOutcome(p.run);
  ASSERT_TRUE(plain.counts) << plain.reason;
  EXPECT_EQ(json::parse(plain.final_state), StateAfter(p.run));
  const std::string body = p.run.substr(p.run.find('\n') + 1);
  auto every_line = [&](const std::string& with) {
    std::string out;
    for (std::size_t at = 0; at < p.run.size();) {
      const std::size_t end = p.run.find('\n', at);
      out += p.run.substr(at, end - at) + with + "\n";
      at = end + 1;
    }
    return out;
  };
  std::string dumps;
  for (std::size_t at = 0; at < p.run.size();) {
    const std::size_t end = p.run.find('\n', at);
    dumps += p.run.substr(at, end - at + 1) + (at ? "dump\n" : "");
    at = end + 1;
  }
  struct Case {
    const char* what;
    std::string run;
    bool same;
  } cases[] = {
      {"a comment", Header() + "# mein bester Lauf\n" + body, true},
      {"CRLF", every_line("\r"), true},
      {"trailing spaces", every_line("  \t"), true},
      {"a dump after every line", dumps, true},
      {"a key let go that was never pressed", Header() + "keyup 65\n" + body, true},
      {"a wait of nothing", Header() + "wait 0\n" + body, true},
      {"a millisecond more at the end", p.run + "wait 1\n", false},
      {"a shot more at the start", Header() + "press 32\n" + body, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const runs::Outcome o = runs::ReplayOutcome(c.run);
    ASSERT_TRUE(o.counts) << o.reason;
    EXPECT_EQ(o.final_state == plain.final_state, c.same);
    if (c.same) {
      EXPECT_EQ(o.score, plain.score);
    }
  }
}

}  // namespace
