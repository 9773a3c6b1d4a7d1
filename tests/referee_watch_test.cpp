// The referee watches: its ticks that would find nothing to do are left
// out. The same players, with the referee watching and ticking every 20 ms
// all the time, must see the very same game: every change of the window
// and the game's state at the same instant, in the same order.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bot.h"
#include "harness.h"
#include "inspect.h"

namespace {

struct Change {
  std::int64_t t;
  std::string state;
  bool operator==(const Change&) const = default;
};

void PrintTo(const Change& c, std::ostream* os) { *os << "at " << c.t << " ms: " << c.state; }

struct Play {
  std::vector<Change> changes;
  long long referee_ticks = 0;
};

// Everything the handlers set; the sounds' running positions are left out,
// since they move with the clock rather than with a handler.
std::string State() {
  nlohmann::json j = sim::DumpState();
  j.erase("t");
  for (auto& [name, e] : j["elements"].items()) {
    e.erase("Position");
    e.erase("Playing");
  }
  return j.dump();
}

// Five minutes of a seeded player: stretches of random keys and clicks,
// then of the scripted player, which wins levels, and quiet stretches in
// which only the formation marches.
Play PlayGame(bool referee_watches, std::uint32_t seed) {
  Play play;
  std::mt19937 rng(seed);
  auto between = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  test::BotReport report;
  test::Bot bot(report);
  bool set_up = false;
  int mode = 0;
  std::int64_t mode_until = 0;
  // The whole state is compared only when something may have changed: a
  // property (the window's count), a variable or a sound.
  std::vector<std::int64_t> last_seen;
  auto record = [&] {
    TTarvok& g = test::Game();
    std::vector<std::int64_t> seen = {
        std::int64_t(g.Activity()), GunOffset, Score, PointsPerHit, MarchPhase, Level,
        MarchStep, Countdown, Direction == "left", Shot1Flying, Shot2Flying, Shot3Flying,
        std::int64_t(plat::Application::Current()->Boxes().size())};
    for (const plat::SoundChannel* c : g.Sounds()) {
      seen.push_back(c->Plays());
      seen.push_back(c->Restarts());
    }
    if (seen == last_seen) return;
    last_seen = std::move(seen);
    std::string s = State();
    if (play.changes.empty() || play.changes.back().state != s)
      play.changes.push_back({plat::Application::Current()->Now(), std::move(s)});
  };
  test::RunGameFed([&](plat::HeadlessBackend& b) {
    TTarvok& g = test::Game();
    if (!set_up) {
      set_up = true;
      g.lose->Watches = referee_watches;
      for (plat::Timer* t : g.Timers()) {
        auto inner = t->OnTimer;
        const bool referee = t == g.lose;
        t->OnTimer = [&play, inner, referee, record] {
          if (referee) ++play.referee_ticks;
          inner();
          record();
        };
      }
    }
    record();
    if (b.Now() >= 300'000) return false;
    if (b.Now() >= mode_until) {
      for (int k : {37, 39, 32}) b.Queue({plat::Event::KeyUp, k});
      mode = between(0, 2);
      mode_until = b.Now() + between(1'000, 40'000);
    }
    if (g.panend->Visible) {  // once more from the start, instead of Beenden
      b.Advance(20);
      return true;
    }
    switch (mode) {
      case 0: {  // random keys, at any millisecond
        const int r = between(0, 19);
        if (r < 3) b.Queue({between(0, 1) ? plat::Event::KeyDown : plat::Event::KeyUp, 37});
        else if (r < 6) b.Queue({between(0, 1) ? plat::Event::KeyDown : plat::Event::KeyUp, 39});
        else if (r < 9) b.Queue({plat::Event::KeyDown, 32});
        else if (r < 10) b.Queue({plat::Event::Click, 0, 0, 0, -1, "btnlose"});
        b.Advance(between(1, 37));
        break;
      }
      case 1:
        bot.Step(b);
        break;
      default:  // nobody plays: the formation marches alone
        if (g.panlose->Visible && between(0, 9) == 0)
          b.Queue({plat::Event::Click, 0, 0, 0, -1, "btnlose"});
        b.Advance(between(50, 500));
        break;
    }
    return true;
  });
  return play;
}

TEST(RefereeWatching, LeavesOutOnlyTicksThatChangeNothing) {
  for (std::uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Play every_tick = PlayGame(false, seed);
    const Play watching = PlayGame(true, seed);
    ASSERT_GT(every_tick.changes.size(), 1000u);
    const std::size_t n = std::min(every_tick.changes.size(), watching.changes.size());
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_EQ(every_tick.changes[i], watching.changes[i])
          << "change " << i << " after "
          << ::testing::PrintToString(i ? every_tick.changes[i - 1] : Change{});
    EXPECT_EQ(every_tick.changes.size(), watching.changes.size());
    // The referee really did sleep: during the quiet stretches it finds
    // nothing, most of the time.
    EXPECT_LT(watching.referee_ticks, every_tick.referee_ticks * 3 / 4)
        << watching.referee_ticks << " of " << every_tick.referee_ticks;
  }
}

}  // namespace
