// A scripted player for whole games: it looks at the game every 20 ms as a
// player looks at the screen, steers under the lowest enemy and fires when
// its shot cannot miss the enemy's column. It plays a game in this process
// or, through the simulator's dumps, one in another.
#pragma once

#include <cstdlib>
#include <string>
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

// What the player looks at: the panels, the pictures it aims with and the
// variables it reads, taken from the running game or from a dump.
struct Sight {
  struct Thing {
    int left = 0, top = 0;
    bool visible = false;
  };
  bool panwin = false, panlose = false, panend = false;
  Thing enemy[5];  // e1 to e5
  Thing ship;
  Thing shot[3];
  int score = 0, level = 0, march_phase = 0, gun_offset = 0;
  bool flying[3] = {};
};

inline Sight SightOf(const TTarvok& g) {
  auto thing = [](const plat::Image* i) { return Sight::Thing{i->Left, i->Top, i->Visible}; };
  Sight s;
  s.panwin = g.panwin->Visible;
  s.panlose = g.panlose->Visible;
  s.panend = g.panend->Visible;
  int i = 0;
  for (const plat::Image* e : {g.e1, g.e2, g.e3, g.e4, g.e5}) s.enemy[i++] = thing(e);
  s.ship = thing(g.ship);
  i = 0;
  for (const plat::Image* e : {g.shot1, g.shot2, g.shot3}) s.shot[i++] = thing(e);
  s.score = Score;
  s.level = Level;
  s.march_phase = MarchPhase;
  s.gun_offset = GunOffset;
  s.flying[0] = Shot1Flying;
  s.flying[1] = Shot2Flying;
  s.flying[2] = Shot3Flying;
  return s;
}

// What the player does: keys, clicks and letting time pass.
class Hands {
 public:
  virtual ~Hands() = default;
  virtual void Down(int key) = 0;
  virtual void Up(int key) = 0;
  virtual void Click(const std::string& name) = 0;
  virtual void Wait(int ms) = 0;
};

// Hands on the headless backend of a game in this process.
class BackendHands : public Hands {
 public:
  explicit BackendHands(plat::HeadlessBackend& b) : b_(b) {}
  void Down(int key) override { b_.Queue({plat::Event::KeyDown, key}); }
  void Up(int key) override { b_.Queue({plat::Event::KeyUp, key}); }
  void Click(const std::string& name) override {
    b_.Queue({plat::Event::Click, 0, 0, 0, -1, name});
  }
  void Wait(int ms) override { b_.Advance(ms); }

 private:
  plat::HeadlessBackend& b_;
};

class Bot {
 public:
  explicit Bot(BotReport& report) : report_(report) {}

  // One look at the game and the keys it presses now; then 20 ms pass.
  void Step(plat::HeadlessBackend& b) {
    BackendHands hands(b);
    Step(SightOf(Game()), hands);
  }

  void Step(const Sight& g, Hands& hands) {
    if (g.panend) {
      if (!report_.clicked_end) {
        report_.clicked_end = true;
        hands.Click("btnend");
      }
      return;
    }
    if (g.panlose) {
      ++report_.games_lost;
      hands.Click("btnlose");
      hands.Wait(20);
      return;
    }
    if (g.panwin && !was_won_) {
      ++report_.levels_won;
      report_.scores_at_wins.push_back(g.score);
    }
    was_won_ = g.panwin;
    report_.highest_level = std::max(report_.highest_level, g.level);

    const Sight::Thing* target = Target(g);
    if (target) {
      const int x = target->left;
      // The two columns the enemy alternates between overlap in a 25-pixel
      // strip; a shot inside it cannot pass beside the enemy.
      const bool next_left = g.march_phase == 1 || g.march_phase == 4;
      const int strip = next_left ? x : x + 25;
      const int want_left = strip + 8 - g.gun_offset;  // shot spans [Left+85, Left+94)
      const int off = want_left - g.ship.left;
      Steer(hands, off > 7 ? 39 : off < -7 ? 37 : 0);
      if (!g.panwin && std::abs(off) <= 10 && !Claimed(g, *target) &&
          (!g.flying[0] || !g.flying[1] || !g.flying[2])) {
        hands.Down(32);
        hands.Up(32);
        ++report_.shots_fired;
      }
    } else {
      Steer(hands, 0);
    }
    hands.Wait(20);
  }

 private:
  // The lowest visible enemy; during the countdown the one that will be
  // lowest, the first of the low row.
  static const Sight::Thing* Target(const Sight& g) {
    const Sight::Thing* best = nullptr;
    for (int i : {0, 2, 4, 1, 3}) {
      const Sight::Thing* e = &g.enemy[i];
      if (!e->visible && !g.panwin) continue;
      if (!best || e->top > best->top ||
          (e->top == best->top && std::abs(e->left - g.ship.left - 60) <
                                      std::abs(best->left - g.ship.left - 60)))
        best = e;
    }
    return best;
  }

  // A visible shot already rising in the enemy's column will take it.
  static bool Claimed(const Sight& g, const Sight::Thing& e) {
    for (const Sight::Thing& s : g.shot)
      if (s.visible && s.top > e.top && s.left + 9 >= e.left - 25 && s.left <= e.left + 75 &&
          std::abs(s.left - (e.left + 12)) < 40)
        return true;
    return false;
  }

  void Steer(Hands& hands, int key) {
    if (key == held_) return;
    if (held_) hands.Up(held_);
    if (key) hands.Down(key);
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
