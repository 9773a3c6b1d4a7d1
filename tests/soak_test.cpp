// Hours of play on the virtual clock by a player who presses anything at any
// time: arrows held and let go, space, Tab, Enter, other keys, clicks and
// mouse presses on the buttons and beside them, the window activated again.
// Bursts of that alternate with stretches of the scripted player, so that
// the later levels and the end panel are played too. After every handler
// (each tick of each timer, each button click) and after every 20 ms the
// game's rules must still hold. Only the end panel's own button ends the
// program; the soak then starts it again.
//
// Half an hour runs with the suite; for longer:
//   MELDRA_SOAK_HOURS=10 build/tests/meldra_tests --gtest_filter='Soak.*'
// MELDRA_SOAK_SEED picks another player.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "bot.h"
#include "harness.h"

namespace {

using plat::Event;

struct SoakStats {
  std::int64_t ms = 0;
  long long handler_checks = 0;
  long long step_checks = 0;
  int sessions = 0;
  int levels_won = 0;
  int games_lost = 0;
  int end_panels = 0;
  long long hits = 0;
  int highest_level = 1;
  long long bursts = 0, bot_stretches = 0;
};

// What a handler may change, seen just before it runs.
struct Before {
  std::int32_t score, points_per_hit, level;
  bool enemy_visible[5];
  int shots_visible;
  bool lost, won, ended;
};

class Soak {
 public:
  Soak(std::uint32_t seed, std::int64_t total_ms) : rng_(seed), total_ms_(total_ms) {}

  void Run() {
    while (!failed_ && stats_.ms < total_ms_) RunSession();
  }
  const SoakStats& Stats() const { return stats_; }
  bool Failed() const { return failed_; }

 private:
  enum class Mode { Burst, Bot, Mixed };

  // One run of the program, from its start until Beenden or the end of the
  // soak's time.
  void RunSession() {
    ++stats_.sessions;
    watched_ = false;
    held_left_ = held_right_ = held_space_ = false;
    Mode mode = Mode::Burst;
    std::int64_t mode_until = 0;
    std::unique_ptr<test::Bot> bot;
    test::BotReport report;
    const std::int64_t before_session = stats_.ms;
    plat::HeadlessBackend backend([&](plat::HeadlessBackend& b) {
      stats_.ms = before_session + b.Now();
      if (failed_ || stats_.ms >= total_ms_) return false;
      TTarvok& g = test::Game();
      if (!watched_) Watch(g);
      CheckStep(g);
      if (failed_) return false;
      if (b.Now() >= mode_until) {
        ReleaseAll(b);
        const int pick = Between(0, 9);
        mode = pick < 4 ? Mode::Burst : pick < 8 ? Mode::Bot : Mode::Mixed;
        if (mode == Mode::Burst) {
          ++stats_.bursts;
          mode_until = b.Now() + Between(200, 30'000);
        } else {
          ++stats_.bot_stretches;
          report = {};
          bot = std::make_unique<test::Bot>(report);
          mode_until = b.Now() + Between(5'000, mode == Mode::Bot ? 120'000 : 60'000);
        }
        const char* who = mode == Mode::Burst ? "random player"
                          : mode == Mode::Bot ? "scripted player"
                                              : "scripted player with stray keys";
        Note(b, std::string(who) + " until " + std::to_string(mode_until));
      }
      switch (mode) {
        case Mode::Burst:
          Burst(b, g);
          break;
        case Mode::Mixed:  // the scripted player, with a stray key now and then
          if (Chance(0.1)) Burst(b, g, false);
          [[fallthrough]];
        case Mode::Bot:
          bot->Step(b);
          break;
      }
      return true;
    });
    try {
      const int code = Tarvok1_1(backend);
      stats_.ms = before_session + backend.Now();
      if (code != 0 || !closed_by_end_button_)
        Fail("the program ended with " + std::to_string(code) +
             (closed_by_end_button_ ? "" : ", not by Beenden on the end panel"));
    } catch (const plat::EndOfInput&) {
      stats_.ms = before_session + backend.Now();
    }
    closed_by_end_button_ = false;
  }

  // The random player's 20 ms (or only its keys, when `advance` is off).
  void Burst(plat::HeadlessBackend& b, TTarvok& g, bool advance = true) {
    auto key = [&](Event::Type t, int k, const char* what) {
      Note(b, what);
      b.Queue({t, k});
    };
    const int r = Between(0, 99);
    if (r < 10) {
      held_left_ = !held_left_;
      key(held_left_ ? Event::KeyDown : Event::KeyUp, 37, held_left_ ? "left down" : "left up");
    } else if (r < 20) {
      held_right_ = !held_right_;
      key(held_right_ ? Event::KeyDown : Event::KeyUp, 39, held_right_ ? "right down" : "right up");
    } else if (r < 24 && (held_left_ || held_right_)) {
      key(Event::KeyDown, held_left_ ? 37 : 39, "arrow repeat");
    } else if (r < 38) {
      key(Event::KeyDown, 32, "space down");
      key(Event::KeyUp, 32, "space up");
    } else if (r < 42) {
      held_space_ = !held_space_;
      key(held_space_ ? Event::KeyDown : Event::KeyUp, 32,
          held_space_ ? "space held" : "space let go");
    } else if (r < 45) {
      key(Event::KeyDown, 9, "tab");
      key(Event::KeyUp, 9, "tab up");
    } else if (r < 47) {
      key(Event::KeyDown, 13, "enter");
      key(Event::KeyUp, 13, "enter up");
    } else if (r < 49) {
      const int k = Between(0, 255);
      key(Event::KeyDown, k, "some key");
      key(Event::KeyUp, k, "some key up");
    } else if (r < 51) {
      Note(b, "activate");
      b.Queue({Event::Activate});
    } else if (r < 53) {
      const char* name = Chance(0.5) ? "btnlose" : "btnend";
      // Beenden ends the program; the player takes it only now and then.
      if (std::string(name) == "btnlose" || Chance(0.2)) {
        Note(b, std::string("click ") + name);
        b.Queue({Event::Click, 0, 0, 0, -1, name});
      }
    } else if (r < 56) {
      // A press on a button (or beside it), let go on it or elsewhere.
      plat::Button* target = Chance(0.5) ? g.btnlose : g.btnend;
      const plat::Rect at = target->Bounds();
      const bool on = Chance(0.7);
      const int x = on ? at.x + Between(0, at.w - 1) : Between(0, 441);
      const int y = on ? at.y + Between(0, at.h - 1) : Between(0, 537);
      const bool release_on = Chance(0.7);
      if (target == g.btnend && on && release_on && !Chance(0.2)) return Idle(b, advance);
      Note(b, "mouse on " + target->Name());
      b.Queue({Event::MouseDown, 0, x, y});
      const int up_x = release_on ? x : Between(0, 441);
      const int up_y = release_on ? y : Between(0, 537);
      b.Queue({Event::MouseUp, 0, up_x, up_y});
    } else if (r < 57) {
      Note(b, "expose");
      b.Queue({Event::Expose});
    }
    Idle(b, advance);
  }
  void Idle(plat::HeadlessBackend& b, bool advance) {
    if (advance) b.Advance(20);
  }

  void ReleaseAll(plat::HeadlessBackend& b) {
    for (int k : {37, 39, 32}) b.Queue({Event::KeyUp, k});
    held_left_ = held_right_ = held_space_ = false;
  }

  // Wraps every timer's tick and every button's click in the checks.
  void Watch(TTarvok& g) {
    watched_ = true;
    last_score_ = Score;
    for (plat::Timer* t : g.Timers()) {
      auto inner = t->OnTimer;
      const bool referee = t == g.lose;
      const std::string name = t->Name();
      t->OnTimer = [this, inner, referee, name, &g] {
        const Before before = Look(g);
        inner();
        AfterHandler(g, before, referee, name);
      };
    }
    for (plat::Button* button : {g.btnlose, g.btnend}) {
      auto inner = button->OnClick;
      const std::string name = button->Name();
      const bool end = button == g.btnend;
      button->OnClick = [this, inner, name, end, &g] {
        const Before before = Look(g);
        if (end) closed_by_end_button_ = g.panend->Visible;
        inner();
        AfterHandler(g, before, false, name);
      };
    }
  }

  Before Look(TTarvok& g) const {
    Before b{Score,
             PointsPerHit,
             Level,
             {},
             0,
             g.panlose->Visible,
             g.panwin->Visible,
             g.panend->Visible};
    const plat::Image* enemies[] = {g.e1, g.e2, g.e3, g.e4, g.e5};
    for (int i = 0; i < 5; ++i) b.enemy_visible[i] = enemies[i]->Visible;
    for (const plat::Image* s : {g.shot1, g.shot2, g.shot3}) b.shots_visible += s->Visible;
    return b;
  }

  void AfterHandler(TTarvok& g, const Before& before, bool referee, const std::string& name) {
    if (failed_) return;
    ++stats_.handler_checks;
    const plat::Image* enemies[] = {g.e1, g.e2, g.e3, g.e4, g.e5};
    int hits = 0;
    for (int i = 0; i < 5; ++i) hits += before.enemy_visible[i] && !enemies[i]->Visible;
    if (!referee) {
      if (hits) Fail(name + " hid " + std::to_string(hits) + " enemies");
      if (Score != before.score) Fail(name + " changed the score");
    } else {
      // A shot takes at most one enemy, and only a visible one.
      if (hits > before.shots_visible)
        Fail(std::to_string(hits) + " hits with " + std::to_string(before.shots_visible) +
             " shots in the air");
      const std::int32_t earned = before.score + hits * before.points_per_hit;
      if (g.panlose->Visible && !before.lost) {
        ++stats_.games_lost;
        if (Score != 0) Fail("a lost game leaves the score at " + std::to_string(Score));
        if (g.labscore2->Text.Get() != std::to_string(earned))
          Fail("the lost-game panel shows " + g.labscore2->Text.Get() + ", want " +
               std::to_string(earned));
      } else if (Score != earned) {
        Fail("the score went from " + std::to_string(before.score) + " to " +
             std::to_string(Score) + " with " + std::to_string(hits) + " hits at " +
             std::to_string(before.points_per_hit));
      }
      if ((g.panwin->Visible && !before.won) || (g.panend->Visible && !before.ended)) {
        ++stats_.levels_won;
        if (g.panend->Visible) ++stats_.end_panels;
        if (Level != before.level + 1) Fail("a won level did not raise the level by one");
        if (g.labscore->Text.Get() != std::to_string(Score)) Fail("the won-level panel's score");
      }
      stats_.hits += hits;
    }
    last_score_ = Score;
    Invariants(g, name);
  }

  void CheckStep(TTarvok& g) {
    ++stats_.step_checks;
    if (Score != last_score_) Fail("the score changed outside the referee");
    Invariants(g, "step");
  }

  // The rules that hold at every instant of a running program.
  void Invariants(TTarvok& g, const std::string& after) {
    if (failed_) return;
// The message is only put together when the rule is broken.
#define EXPECT_RULE(ok, what)                                      \
  do {                                                             \
    if (!(ok)) Fail(std::string(what) + " (after " + after + ")"); \
  } while (0)
    plat::Application& app = g.App();
    EXPECT_RULE(app.Boxes().empty(),
                "a message box is open: " + (app.Boxes().empty() ? "" : app.Boxes().back().text));
    EXPECT_RULE(Level >= 1 && Level <= 11, "Level " + std::to_string(Level));
    stats_.highest_level = std::max<int>(stats_.highest_level, Level);
    EXPECT_RULE(PointsPerHit == 10 * Level, "PointsPerHit " + std::to_string(PointsPerHit) +
                                                " at level " + std::to_string(Level));
    EXPECT_RULE(Score >= 0 && Score % 10 == 0, "Score " + std::to_string(Score));
    // The formation's speed is the level's: 1000 ms at level 1, 100 ms
    // less each level (0, standing still, once the last one is won).
    const int want_interval = 1000 - 100 * (Level - 1);
    EXPECT_RULE(g.enemymove->Interval == want_interval, "formation interval " +
                                                            std::to_string(g.enemymove->Interval) +
                                                            " at level " + std::to_string(Level));
    // The five march in step, 80 pixels apart, the odd ones 40 lower.
    const plat::Image* e[] = {g.e1, g.e2, g.e3, g.e4, g.e5};
    for (int i = 1; i < 5; ++i) {
      EXPECT_RULE(e[i]->Left - e[i - 1]->Left == 80,
                  "enemies " + std::to_string(i) + " and " + std::to_string(i + 1) + " are " +
                      std::to_string(e[i]->Left - e[i - 1]->Left) + " apart");
      EXPECT_RULE(e[i]->Top == e[i % 2 == 0 ? 0 : 1]->Top, "enemy rows out of line");
    }
    EXPECT_RULE(g.e1->Top - g.e2->Top == 40, "the rows are not 40 pixels apart");
    EXPECT_RULE(MarchPhase >= 1 && MarchPhase <= 4, "MarchPhase " + std::to_string(MarchPhase));
    // Three shot slots; a shot on screen always holds its slot (a slot may
    // stay taken with its shot hidden, and after the last level for good).
    const Bool32 flags[] = {Shot1Flying, Shot2Flying, Shot3Flying};
    const plat::Image* shots[] = {g.shot1, g.shot2, g.shot3};
    int flying = 0;
    for (int i = 0; i < 3; ++i) {
      EXPECT_RULE(flags[i] == kTrue || flags[i] == kFalse,
                  "a shot flag holds " + std::to_string(flags[i]));
      flying += flags[i] != 0;
      EXPECT_RULE(!shots[i]->Visible || flags[i],
                  "shot " + std::to_string(i + 1) + " shows without its slot");
    }
    EXPECT_RULE(flying <= 3, "more than three shots");
    // At most one panel, and the referee runs exactly while none is up.
    const int panels = g.panlose->Visible + g.panwin->Visible + g.panend->Visible;
    EXPECT_RULE(panels <= 1, std::to_string(panels) + " panels at once");
    const bool running = panels == 0;
    EXPECT_RULE(g.lose->Enabled == running && g.enemymove->Enabled == running,
                std::string("referee ") + (g.lose->Enabled ? "on" : "off") + ", formation " +
                    (g.enemymove->Enabled ? "on" : "off") + " with " + std::to_string(panels) +
                    " panels");
    EXPECT_RULE(g.NextRound->Enabled == g.panwin->Visible.Get(),
                "the countdown runs without its panel");
    EXPECT_RULE(Countdown >= -1 && Countdown <= 4, "Countdown " + std::to_string(Countdown));
    if (g.panwin->Visible)
      EXPECT_RULE(g.lblTime->Text.Get() == std::to_string(Countdown + 1),
                  "the countdown shows " + g.lblTime->Text.Get());
    if (running)
      EXPECT_RULE(g.lablevel->Text.Get() == "Level " + std::to_string(Level),
                  "the level label says " + g.lablevel->Text.Get());
    EXPECT_RULE(g.panend->Visible == (Level == 11),
                "the end panel and level " + std::to_string(Level));
    // The ship moves in steps of 15 from 128 and stops one step past the
    // edges.
    EXPECT_RULE(g.ship->Left >= -82 && g.ship->Left <= 338 && (g.ship->Left - 128) % 15 == 0,
                "the ship at " + std::to_string(g.ship->Left));
#undef EXPECT_RULE
  }

  void Note(plat::HeadlessBackend& b, const std::string& what) {
    recent_.push_back(std::to_string(b.Now()) + " " + what);
    if (recent_.size() > 40) recent_.pop_front();
  }

  void Fail(const std::string& what) {
    if (failed_) return;
    failed_ = true;
    std::ostringstream os;
    os << what << "\n  at " << stats_.ms << " ms of the soak, session " << stats_.sessions
       << ", level " << Level << ", score " << Score << "\n  the player's last moves:";
    for (const std::string& r : recent_) os << "\n    " << r;
    ADD_FAILURE() << os.str();
  }

  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  int Between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::mt19937 rng_;
  std::int64_t total_ms_;
  SoakStats stats_;
  bool failed_ = false;
  bool watched_ = false;
  bool closed_by_end_button_ = false;
  std::int32_t last_score_ = 0;
  bool held_left_ = false, held_right_ = false, held_space_ = false;
  std::deque<std::string> recent_;
};

double EnvNumber(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atof(v) : fallback;
}

// Resident memory of this process in kilobytes.
long ResidentKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4;
}

TEST(Soak, HoursOfAnyInputKeepEveryRuleOfTheGame) {
  const double hours = EnvNumber("MELDRA_SOAK_HOURS", 0.5);
  const auto seed = std::uint32_t(EnvNumber("MELDRA_SOAK_SEED", 1848));
  const auto total_ms = std::int64_t(hours * 3600 * 1000);
  // The first few minutes warm the caches (fonts, sounds); later growth
  // would be a leak that nothing frees before the end.
  Soak warm(seed + 1, std::min<std::int64_t>(total_ms, 5 * 60 * 1000));
  warm.Run();
  const long rss_before = ResidentKb();
  Soak soak(seed, total_ms);
  soak.Run();
  const long rss_after = ResidentKb();
  const SoakStats& s = soak.Stats();
  std::printf(
      "soak (seed %u): %.2f h of play in %d runs of the program, %lld handler and %lld step "
      "checks; %lld bursts, %lld stretches of the scripted player; %lld hits, %d levels won, "
      "%d games lost, %d end panels, highest level %d; resident memory %ld -> %ld kB\n",
      seed, s.ms / 3.6e6, s.sessions, s.handler_checks, s.step_checks, s.bursts, s.bot_stretches,
      s.hits, s.levels_won, s.games_lost, s.end_panels, s.highest_level, rss_before, rss_after);
  ASSERT_FALSE(soak.Failed());
  EXPECT_GE(s.ms, total_ms);
  // The soak played what it should have: lost games, won levels, and from
  // half an hour on the whole game to its end panel.
  EXPECT_GT(s.games_lost, 0);
  EXPECT_GT(s.levels_won, 0);
  if (hours >= 0.5) {
    EXPECT_GT(s.end_panels, 0);
    EXPECT_EQ(s.highest_level, 11);
  }
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(rss_after - rss_before, 16 * 1024) << "memory grows while the game runs";
#endif
}

}  // namespace
