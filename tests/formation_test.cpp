// The formation's march.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using test::Check;
using test::RunGame;
using test::Wait;

// The times are absolute, from the start. Each move shifts 25 pixels, so four moves bring the
// formation back to its left position 50 lower: 48 becomes 98 at 4000 and, a round later, 148 at
// 8000.
TEST(Formation, MarchesLeftDownRightDownOneMoveASecond) {
  struct Expect { int t; int left, top, phase; };
  const Expect table[] = {
      {999, 40, 48, 1}, {1000, 15, 48, 2}, {2000, 15, 73, 3},
      {3000, 40, 73, 4}, {4000, 40, 98, 1}, {8000, 40, 148, 1},
  };
  std::vector<test::Step> steps;
  int now = 0;
  for (const Expect& e : table) {
    // Wait takes a duration, so the table's times become differences: 999, then 1, then 1000.
    steps.push_back(Wait(e.t - now));
    now = e.t;
    // The row is captured by value because the step runs inside RunGame, after this loop has
    // ended.
    steps.push_back(Check([e](TTarvok& g) {
      SCOPED_TRACE(e.t);
      EXPECT_EQ(g.e1->Left, e.left);
      EXPECT_EQ(g.e1->Top, e.top);
      EXPECT_EQ(MarchPhase, e.phase);
      // The five keep their spacing and their low-high pattern.
      EXPECT_EQ(g.e5->Left - g.e1->Left, 320);
      EXPECT_EQ(g.e2->Left - g.e1->Left, 80);
      EXPECT_EQ(g.e1->Top - g.e2->Top, 40);
    }));
  }
  RunGame(steps);
}

TEST(Formation, HiddenEnemiesMarchOnWithTheOthers) {
  RunGame({Check([](TTarvok& g) { g.e1->Visible = false; }), Wait(5000),
           Check([](TTarvok& g) {
             EXPECT_EQ(g.e2->Left - g.e1->Left, 80);
             // Five moves are left, down, right, down, left: two of them go down, 25 each.
             EXPECT_EQ(g.e1->Top, 48 + 50);
           })});
}

TEST(Formation, EveryMovePlaysTheMusicWhichStartsOverOnlyOnceEnded) {
  RunGame({Wait(3000), Check([](TTarvok& g) {
             EXPECT_EQ(g.bgmusic->Plays(), 4);  // FormCreate and three moves
             EXPECT_EQ(g.bgmusic->Position(), 3000);  // never restarted
           })});
}

TEST(Formation, RestoreHomePositionsLeavesPhaseAndVisibilityAlone) {
  RunGame({Wait(3000), Check([](TTarvok& g) {
             g.e3->Visible = false;
             // Three moves have left e1 at 40, 73, so the restored top of 48 shows a real change.
             g.RestoreHomePositions();
             const int left[] = {40, 120, 200, 280, 360}, top[] = {48, 8, 48, 8, 48};
             plat::Image* e[] = {g.e1, g.e2, g.e3, g.e4, g.e5};
             for (int i = 0; i < 5; ++i) {
               EXPECT_EQ(e[i]->Left, left[i]);
               EXPECT_EQ(e[i]->Top, top[i]);
             }
             EXPECT_FALSE(g.e3->Visible);
             EXPECT_EQ(MarchPhase, 4);
           })});
}

TEST(Formation, ALevelThatBeginsWithTheRightMoveStaysInsideTheWindow) {
  RunGame({Check([](TTarvok& g) {
    // Phase 3 is the move to the right; from home it takes e5 from 360 to 385, which leaves 57
    // pixels for its width.
    MarchPhase = 3;
    g.enemymoveTimer();
    EXPECT_EQ(g.e1->Left, 65);
    EXPECT_EQ(g.e5->Left, 385);
    EXPECT_LE(g.e5->Left + g.e5->Width, 442);
  })});
}

TEST(Formation, AnUnknownPhaseMovesNothing) {
  RunGame({Check([](TTarvok& g) {
    // Zero is what the phase holds when FormCreate stops early; the handler must not advance it
    // either.
    MarchPhase = 0;
    g.enemymoveTimer();
    EXPECT_EQ(g.e1->Left, 40);
    EXPECT_EQ(g.e1->Top, 48);
    EXPECT_EQ(MarchPhase, 0);
  })});
}

}  // namespace
