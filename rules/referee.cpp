// The referee, every 20 ms while a level runs: frees spent shot slots,
// resolves hits, counts the score, and ends the level lost or won.
#include <string>

#include "shell/Tarvok1_01.h"

namespace {

// Touching edges count as a hit.
bool Hits(const plat::Image& s, const plat::Image& e) {
  return s.Left + s.Width >= e.Left && s.Left <= e.Left + e.Width &&
         s.Top + s.Height >= e.Top && s.Top <= e.Top + e.Height &&
         s.Visible && e.Visible;
}

}  // namespace

void TTarvok::loseTimer() {
  struct Slot {
    plat::Image* picture;
    Bool32* flying;
  };
  const Slot slots[] = {{shot1, &Shot1Flying}, {shot2, &Shot2Flying}, {shot3, &Shot3Flying}};
  plat::Image* const enemies[] = {e1, e2, e3, e4, e5};

  // 1. Shots hidden by a hit are free again.
  for (const Slot& s : slots) {
    if (!s.picture->Visible) {
      s.picture->Top = 385;
      *s.flying = kFalse;
    }
  }
  // 2. So are shots that have left the top of the window.
  for (const Slot& s : slots) {
    if (s.picture->Top <= -5) {
      s.picture->Top = 385;
      *s.flying = kFalse;
      s.picture->Visible = false;
    }
  }
  // 3. Hits, shot 3 first: of two shots on one enemy the higher-numbered
  // one scores.
  for (int i = 2; i >= 0; --i) {
    for (plat::Image* enemy : enemies) {
      if (Hits(*slots[i].picture, *enemy)) {
        Score = Score + PointsPerHit;
        ebang->Restart();
        enemy->Visible = false;
        slots[i].picture->Visible = false;
      }
    }
  }
  // 4. A visible enemy whose bottom edge has reached the line's top row
  // loses the game.
  for (plat::Image* enemy : enemies) {
    if (enemy->Visible && enemy->Top + enemy->Height >= 385) {
      enemymove->Enabled = false;
      enemymove->Interval = 1000;
      panlose->Visible = true;
      labscore2->Text = std::to_string(Score);
      Level = 1;
      lablevel->Text = "Level 1";
      Score = 0;
      PointsPerHit = 10;
      RestoreHomePositions();
      lose->Enabled = false;
      return;
    }
  }
  // 5. No enemy left: the level is won.
  for (plat::Image* enemy : enemies)
    if (enemy->Visible) return;
  lose->Enabled = false;
  enemymove->Enabled = false;
  enemymove->Interval = enemymove->Interval - 100;
  if (Level < 10) {
    panwin->Visible = true;
    lblTime->Text = "5";
    Countdown = 4;
    NextRound->Enabled = true;
  } else {
    panend->Visible = true;  // the game is over
  }
  PointsPerHit = PointsPerHit + 10;
  Level = Level + 1;
  labscore->Text = std::to_string(Score);
  RestoreHomePositions();
}
