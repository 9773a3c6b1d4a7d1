// A scripted player for whole games: it looks at the game every 20 ms as a
// player looks at the screen, steers under the lowest enemy and fires when
// its shot cannot miss the enemy's column.
#pragma once

#include <vector>

#include "harness.h"

namespace test {

struct BotReport {
  int shots_fired = 0;
  int games_lost = 0;
  int levels_won = 0;
  int highest_level = 1;
  bool clicked_end = false;
  std::vector<int> scores_at_wins;
};

class Bot {
 public:
  explicit Bot(BotReport& report) : report_(report) {}

  // One look at the game and the keys it presses now; then 20 ms pass.
  void Step(plat::HeadlessBackend& b) {
    TTarvok& g = Game();
    if (g.panend->Visible) {
      if (!report_.clicked_end) {
        report_.clicked_end = true;
        b.Queue({plat::Event::Click, 0, 0, 0, -1, "btnend"});
      }
      return;
    }
    if (g.panlose->Visible) {
      ++report_.games_lost;
      b.Queue({plat::Event::Click, 0, 0, 0, -1, "btnlose"});
      b.Advance(20);
      return;
    }
    if (g.panwin->Visible && !was_won_) {
      ++report_.levels_won;
      report_.scores_at_wins.push_back(Score);
    }
    was_won_ = g.panwin->Visible;
    report_.highest_level = std::max(report_.highest_level, int(Level));

    plat::Image* target = Target(g);
    if (target) {
      const int x = target->Left;
      // The two columns the enemy alternates between overlap in a 25-pixel
      // strip; a shot inside it cannot pass beside the enemy.
      const bool next_left = MarchPhase == 1 || MarchPhase == 4;
      const int strip = next_left ? x : x + 25;
      const int want_left = strip + 8 - GunOffset;  // shot spans [Left+85, Left+94)
      const int off = want_left - g.ship->Left;
      Steer(b, off > 7 ? 39 : off < -7 ? 37 : 0);
      if (!g.panwin->Visible && std::abs(off) <= 10 && !Claimed(g, *target) &&
          (!Shot1Flying || !Shot2Flying || !Shot3Flying)) {
        b.Queue({plat::Event::KeyDown, 32});
        b.Queue({plat::Event::KeyUp, 32});
        ++report_.shots_fired;
      }
    } else {
      Steer(b, 0);
    }
    b.Advance(20);
  }

 private:
  // The lowest visible enemy; during the countdown the one that will be
  // lowest, the first of the low row.
  static plat::Image* Target(TTarvok& g) {
    plat::Image* best = nullptr;
    for (plat::Image* e : {g.e1, g.e3, g.e5, g.e2, g.e4}) {
      if (!e->Visible && !g.panwin->Visible) continue;
      if (!best || e->Top > best->Top ||
          (e->Top == best->Top && std::abs(e->Left - g.ship->Left - 60) <
                                      std::abs(best->Left - g.ship->Left - 60)))
        best = e;
    }
    return best;
  }

  // A visible shot already rising in the enemy's column will take it.
  static bool Claimed(TTarvok& g, const plat::Image& e) {
    for (plat::Image* s : {g.shot1, g.shot2, g.shot3})
      if (s->Visible && s->Top > e.Top && s->Left + 9 >= e.Left - 25 && s->Left <= e.Left + 75 &&
          std::abs(s->Left - (e.Left + 12)) < 40)
        return true;
    return false;
  }

  void Steer(plat::HeadlessBackend& b, int key) {
    if (key == held_) return;
    if (held_) b.Queue({plat::Event::KeyUp, held_});
    if (key) b.Queue({plat::Event::KeyDown, key});
    held_ = key;
  }

  BotReport& report_;
  int held_ = 0;
  bool was_won_ = false;
};

// Plays until the program ends or `max_ms` of game time have passed.
inline Result PlayWithBot(BotReport& report, std::int64_t max_ms,
                          std::vector<Step> before = {}) {
  Bot bot(report);
  std::size_t next = 0;
  return RunGameFed([&](plat::HeadlessBackend& b) {
    if (next < before.size()) {
      before[next++](b);
      return true;
    }
    if (b.Now() >= max_ms) return false;
    bot.Step(b);
    return true;
  });
}

}  // namespace test
