// The referee: spent slots, hits, the line, won and lost levels.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using namespace test;

// Puts slot n's shot in the air at (left, top), as a fired shot stands.
void Fly(TTarvok& g, int n, int left, int top) {
  // n runs from 1 to 3, and both arrays are indexed by n - 1, so an image and its flag must keep
  // the same place.
  plat::Image* s[] = {g.shot1, g.shot2, g.shot3};
  Bool32* f[] = {&Shot1Flying, &Shot2Flying, &Shot3Flying};
  s[n - 1]->Left = left;
  s[n - 1]->Top = top;
  // Visible and the flag are separate: a shot that has hit is hidden at once but keeps its slot
  // until the next tick.
  s[n - 1]->Visible = true;
  *f[n - 1] = kTrue;
}

TEST(Referee, RectanglesThatOnlyTouchCountAsAHit) {
  // e3 stands at 200, 48, 50 x 75; the shot is 9 x 17.
  struct Case { const char* name; int left, top; bool hit; };
  // The enemy covers 200 to 250 across and 48 to 123 down. A shot at left 191 ends at 191 + 9 =
  // 200 and touches; at 190 it ends at 199 and misses. From top 31 it reaches 31 + 17 = 48.
  const Case cases[] = {
      {"shot top on the enemy's bottom edge", 220, 123, true},
      {"one pixel below it", 220, 124, false},
      {"shot right edge on the enemy's left edge", 191, 100, true},
      {"one pixel left of it", 190, 100, false},
      {"shot left edge on the enemy's right edge", 250, 100, true},
      {"one pixel right of it", 251, 100, false},
      {"shot bottom on the enemy's top edge", 220, 31, true},
  };
  // Each case plays a new game, so a hit in one leaves neither points nor a hidden enemy to the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler is called directly, so no game time passes and neither shot nor formation moves
    // between the two ticks.
    RunGame({Check([&](TTarvok& g) {
      Fly(g, 1, c.left, c.top);
      g.loseTimer();
      EXPECT_EQ(Score, c.hit ? 10 : 0);
      EXPECT_EQ(g.e3->Visible.Get(), !c.hit);
      EXPECT_EQ(g.shot1->Visible.Get(), !c.hit);
      EXPECT_EQ(g.ebang->Restarts(), c.hit ? 1 : 0);
      // The hidden shot's slot is freed by the next tick.
      EXPECT_TRUE(Shot1Flying);
      g.loseTimer();
      EXPECT_EQ(bool(Shot1Flying), !c.hit);
      if (c.hit) {
        // A freed shot is parked at 385; one that missed is still in the air and stays where it
        // was.
        EXPECT_EQ(g.shot1->Top, 385);
      }
    })});
  }
}

TEST(Referee, OfTwoShotsOnOneEnemyTheHigherNumberedScoresAndTheOtherFliesOn) {
  RunGame({Check([](TTarvok& g) {
    // Both shots lie inside the enemy, at 210 to 219 and 230 to 239 across, so either alone would
    // score. Ten points rather than twenty show that an enemy is hit once per tick.
    Fly(g, 1, 210, 100);
    Fly(g, 2, 230, 100);
    g.loseTimer();
    EXPECT_EQ(Score, 10);
    EXPECT_FALSE(g.e3->Visible);
    EXPECT_FALSE(g.shot2->Visible);
    EXPECT_TRUE(g.shot1->Visible);
  })});
}

TEST(Referee, AnEnemyEndsTheGameWhenItsBottomReachesTheLine) {
  struct Case { int top; bool visible; bool lost; };
  // The line is at 385: 310 + 75 reaches it, 309 + 75 = 384 does not. The hidden enemy at 400 is
  // far past it but no longer counts.
  for (const Case c : {Case{310, true, true}, Case{309, true, false}, Case{400, false, false}}) {
    SCOPED_TRACE(c.top);
    RunGame({Check([&](TTarvok& g) {
      g.e4->Top = c.top;
      g.e4->Visible = c.visible;
      g.loseTimer();
      EXPECT_EQ(g.panlose->Visible.Get(), c.lost);
      EXPECT_EQ(g.lose->Enabled.Get(), !c.lost);
      EXPECT_EQ(g.enemymove->Enabled.Get(), !c.lost);
    })});
  }
}

TEST(Referee, LosingAtLevelThreeShowsTheScoreAndSetsTheGameBack) {
  RunGame({Check([](TTarvok& g) {
    Level = 3;
    PointsPerHit = 30;
    Score = 210;
    // The march starts at 1000 ms and gets 100 ms faster with each level, so level 3 has 800.
    g.enemymove->Interval = 800;
    g.lablevel->Text = "Level 3";
    g.e2->Visible = false;
    // The bottom is at 320 + 75 = 395, past the line.
    g.e1->Top = 320;
    g.e1->Left = 15;
    g.loseTimer();
    // The panel must get the score before the reset sets it to 0, or the player would read "0".
    EXPECT_EQ(g.labscore2->Text.Get(), "210");
    EXPECT_EQ(g.lablevel->Text.Get(), "Level 1");
    EXPECT_EQ(Level, 1);
    EXPECT_EQ(Score, 0);
    EXPECT_EQ(PointsPerHit, 10);
    EXPECT_EQ(g.enemymove->Interval, 1000);
    EXPECT_FALSE(g.enemymove->Enabled);
    EXPECT_FALSE(g.lose->Enabled);
    // Home again; the destroyed one stays hidden until the restart.
    EXPECT_EQ(g.e1->Left, 40);
    EXPECT_EQ(g.e1->Top, 48);
    EXPECT_FALSE(g.e2->Visible);
    EXPECT_FALSE(g.panwin->Visible);
  })});
}

TEST(Referee, AHitInTheSameTickAsTheLineWinsTheLevelInsteadOfLosingIt) {
  RunGame({Check([](TTarvok& g) {
    for (plat::Image* e : {g.e1, g.e2, g.e4, g.e5}) e->Visible = false;
    // Four hits at 10 points are behind the player and one enemy is left, so the next hit both
    // brings 50 and wins.
    Score = 40;
    g.e3->Top = 330;  // past the line
    // The shot covers 380 to 397 down and the enemy 330 to 405, so they overlap. The hit has to be
    // settled before the line is checked, otherwise this tick would lose the game.
    Fly(g, 3, 220, 380);
    g.loseTimer();
    EXPECT_FALSE(g.panlose->Visible);
    EXPECT_TRUE(g.panwin->Visible);
    EXPECT_EQ(g.labscore->Text.Get(), "50");
    EXPECT_EQ(g.lblTime->Text.Get(), "5");
    EXPECT_EQ(Level, 2);
    EXPECT_EQ(PointsPerHit, 20);
    // The label already shows 5, so the counter holds the number that comes next.
    EXPECT_EQ(Countdown, 4);
    EXPECT_EQ(g.enemymove->Interval, 900);
    EXPECT_TRUE(g.NextRound->Enabled);
    EXPECT_FALSE(g.lose->Enabled || g.enemymove->Enabled);
    EXPECT_EQ(g.e3->Top, 48);
  })});
}

TEST(Referee, WinningTheTenthLevelShowsTheEndPanelAndNothingRunsAgain) {
  RunGame({Check([](TTarvok& g) {
             Level = 10;
             PointsPerHit = 100;
             // Level 10 marches every 1000 - 9 x 100 = 100 ms; the win takes off another 100 and
             // leaves 0.
             g.enemymove->Interval = 100;
             for (plat::Image* e : {g.e1, g.e2, g.e3, g.e4, g.e5}) e->Visible = false;
             Fly(g, 2, 220, 100);
             // Only the image is hidden; the slot's flag stays set, as right after a hit.
             g.shot2->Visible = false;  // the last hit's shot
             g.loseTimer();
             EXPECT_TRUE(g.panend->Visible);
             EXPECT_FALSE(g.panwin->Visible);
             EXPECT_EQ(Level, 11);
             EXPECT_EQ(PointsPerHit, 110);
             EXPECT_EQ(g.enemymove->Interval, 0);
             EXPECT_FALSE(g.NextRound->Enabled);
           }),
           Wait(10000), Check([](TTarvok& g) {
             // The referee never runs again: that slot stays taken; the
             // other two fire once more each, then space does nothing.
             Shot2Flying = kTrue;
             EXPECT_FALSE(g.lose->Enabled);
           }),
           Press(32), Press(32), Press(32), Check([](TTarvok& g) {
             EXPECT_TRUE(Shot1Flying && Shot3Flying);
             // Three presses but two free slots: the third makes no sound.
             EXPECT_EQ(g.pfire->Restarts(), 2);
           }),
           Wait(3000), Press(32), Check([](TTarvok& g) {
             // Three more seconds free no slot, because that is the work of the referee's tick, so
             // this press fires nothing either.
             EXPECT_EQ(g.pfire->Restarts(), 2);
           })});
}

}  // namespace
