// Between levels: the countdown, the restart button, the end button.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using namespace test;

// Wins level `level` at this instant, as the referee's last hit does.
Step WinLevel(int level) {
  // Level 4, for example, gets 40 points a hit and a march interval of 1000 - 300 = 700 ms. These
  // values are in place before loseTimer runs.
  return Check([level](TTarvok& g) {
    Level = level;
    PointsPerHit = 10 * level;
    g.enemymove->Interval = 1000 - 100 * (level - 1);
    g.lablevel->Text = "Level " + std::to_string(level);
    for (plat::Image* e : {g.e1, g.e2, g.e3, g.e4, g.e5}) e->Visible = false;
    g.loseTimer();
  });
}

TEST(BetweenLevels, TheCountdownShowsFiveToOneThenStartsTheNextLevel) {
  // The level is won at 500; NextRound ticks at 1500, ..., 5500.
  struct At { int t; const char* shown; bool panel; const char* level; };
  // The rows at 1499 and 5499 stand one millisecond before a tick, to show that nothing changes
  // early.
  const At table[] = {
      {500, "5", true, "Level 4"},  {1499, "5", true, "Level 4"},
      {1500, "4", true, "Level 4"}, {2500, "3", true, "Level 4"},
      {3500, "2", true, "Level 4"}, {4500, "1", true, "Level 4"},
      {5499, "1", true, "Level 4"}, {5500, "0", false, "Level 5"},
  };
  std::vector<Step> steps = {Wait(500), WinLevel(4)};
  int now = 500;
  for (const At& a : table) {
    // A step waits for a span, not until a time, so each row waits for the difference: 0 for the
    // first, then 999, 1, 1000.
    steps.push_back(Wait(a.t - now));
    now = a.t;
    steps.push_back(Check([a](TTarvok& g) {
      SCOPED_TRACE(a.t);
      EXPECT_EQ(g.lblTime->Text.Get(), a.shown);
      EXPECT_EQ(g.panwin->Visible.Get(), a.panel);
      EXPECT_EQ(g.lablevel->Text.Get(), a.level);
      // The timers take turns: lose and enemymove run just while the panel is hidden, NextRound
      // just while it shows.
      EXPECT_EQ(g.lose->Enabled.Get(), !a.panel);
      EXPECT_EQ(g.enemymove->Enabled.Get(), !a.panel);
      EXPECT_EQ(g.NextRound->Enabled.Get(), a.panel);
    }));
  }
  steps.push_back(Check([](TTarvok& g) {
    EXPECT_EQ(Countdown, -1);
    EXPECT_EQ(Level, 5);
    for (plat::Image* e : {g.e1, g.e2, g.e3, g.e4, g.e5}) EXPECT_TRUE(e->Visible);
    EXPECT_EQ(g.e1->Left, 40);
    // Level 5 by the same rule as in WinLevel: 1000 - 100 * 4.
    EXPECT_EQ(g.enemymove->Interval, 600);
    EXPECT_EQ(g.enemymove->Due(), 5500 + 600);
  }));
  // A countdown left running would tick again at 6500, which this wait reaches.
  steps.push_back(Wait(1000));
  steps.push_back(Check([](TTarvok&) { EXPECT_EQ(Countdown, -1); }));
  RunGame(steps);
}

TEST(BetweenLevels, NeuBeginnenStartsANewGameAtLevelOneWhereTheShipStands) {
  // The arrow is let go before the long wait, so the ship makes its five moves of 15 and then
  // stands at 203.
  RunGame({Down(39), Wait(100), Up(39),
           // Lose: the formation marches into the line at level 1.
           Wait(23000), Check([](TTarvok& g) {
             ASSERT_TRUE(g.panlose->Visible);
             EXPECT_EQ(g.btnlose->Text.Get(), "Neu beginnen !");
           }),
           Click("btnlose"), Check([](TTarvok& g) {
             EXPECT_FALSE(g.panlose->Visible);
             EXPECT_EQ(g.lablevel->Text.Get(), "Level 1");
             EXPECT_TRUE(g.lose->Enabled && g.enemymove->Enabled);
             EXPECT_EQ(g.enemymove->Interval, 1000);
             EXPECT_EQ(g.ship->Left, 128 + 5 * 15);  // not sent home
             EXPECT_EQ(g.e1->Top, 48);
             EXPECT_NE(MarchPhase, 1);  // the phase goes on
             EXPECT_EQ(g.Focused(), nullptr);  // the panel took the focus away
           })});
}

TEST(BetweenLevels, AfterTheMusicHasEndedTheNextMoveStartsItOver) {
  RunGame({Wait(31000), Check([](TTarvok& g) {
             ASSERT_TRUE(g.panlose->Visible);
             EXPECT_FALSE(g.bgmusic->Playing());  // silent while it stands
           }),
           Click("btnlose"), Wait(1000), Check([](TTarvok& g) {
             EXPECT_TRUE(g.bgmusic->Playing());
             // The click is followed by exactly one level 1 interval of 1000 ms, so the move has
             // only just started the music and its position is still 0.
             EXPECT_EQ(g.bgmusic->Position(), 0);
           })});
}

TEST(BetweenLevels, BeendenAndTheCloseBoxBothEndTheProgramWithExitCodeZero) {
  // The end panel is shown by hand, which spares playing through to it.
  Result by_button = RunGame({Wait(100), Check([](TTarvok& g) { g.panend->Visible = true; }),
                              Click("btnend"), Wait(1000)});
  EXPECT_TRUE(by_button.ended);
  EXPECT_EQ(by_button.exit_code, 0);
  // Still 100: the program ended at the click, and the wait after it added no time.
  EXPECT_EQ(by_button.t, 100);
  Result by_close = RunGame({Wait(2500), Send({plat::Event::Close}), Wait(1000)});
  EXPECT_TRUE(by_close.ended);
  EXPECT_EQ(by_close.exit_code, 0);
  EXPECT_EQ(by_close.t, 2500);
}

}  // namespace
