// The ship: arrow keys, the move timer, the bounds.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using namespace test;

// Plays timed key input against the game and reads the ship's position back. RunGame takes a list
// of steps in order: key events, waits in milliseconds, and checks that look at the window and the
// globals at that moment. An arrow press sets Direction and switches the move timer on, and a
// release switches it off. The ship itself moves only on the timer's 20 ms ticks, 15 pixels each,
// so the expected positions count ticks from 128.
constexpr int kLeft = 37, kRight = 39;

TEST(Ship, HoldingAnArrowMovesFourteenStepsToTheBoundAndNoFurther) {
  struct Case { int key; int after_one_tick; int bound; };
  for (const Case c : {Case{kLeft, 113, -82}, Case{kRight, 143, 338}}) {
    SCOPED_TRACE(c.key);
    // At 19 ms the first tick is still to come. That tick and 13 more make 14 steps: 128 - 14 * 15
    // = -82, or 128 + 14 * 15 = 338.
    RunGame({Down(c.key), Wait(19), Check([](TTarvok& g) { EXPECT_EQ(g.ship->Left, 128); }),
             Wait(1), Check([&](TTarvok& g) { EXPECT_EQ(g.ship->Left, c.after_one_tick); }),
             Wait(13 * 20), Check([&](TTarvok& g) { EXPECT_EQ(g.ship->Left, c.bound); }),
             Wait(2000), Check([&](TTarvok& g) {
               EXPECT_EQ(g.ship->Left, c.bound);
               EXPECT_EQ(g.ship->Top, 388);  // never moves vertically
               EXPECT_TRUE(g.move->Enabled);
             })});
  }
}

TEST(Ship, AKeyReleasedBeforeTheFirstTickDoesNotMoveIt) {
  RunGame({Down(kLeft), Wait(10), Up(kLeft), Wait(500),
           Check([](TTarvok& g) {
             EXPECT_EQ(g.ship->Left, 128);
             EXPECT_FALSE(g.move->Enabled);
             // The release stops the timer but leaves Direction as the press set it.
             EXPECT_EQ(Direction, "left");
           })});
}

TEST(Ship, TheLastArrowPressedSetsTheWayAndEitherReleaseStopsIt) {
  RunGame({Down(kLeft), Wait(40),  // two steps left: 98
           Down(kRight), Wait(40),  // right held too: back to 128
           Check([](TTarvok& g) {
             EXPECT_EQ(g.ship->Left, 128);
             EXPECT_EQ(Direction, "right");
           }),
           Up(kLeft), Wait(200),  // the left key's release stops the ship
           Check([](TTarvok& g) {
             EXPECT_EQ(g.ship->Left, 128);
             EXPECT_FALSE(g.move->Enabled);
           }),
           Down(kRight), Wait(20),  // an auto-repeat of the held arrow: on again
           Check([](TTarvok& g) { EXPECT_EQ(g.ship->Left, 143); })});
}

TEST(Ship, AutoRepeatDoesNotDisturbTheRhythm) {
  std::vector<Step> steps = {Down(kRight)};
  for (int i = 0; i < 10; ++i) {  // repeats every 10 ms for 100 ms
    steps.push_back(Wait(10));
    steps.push_back(Down(kRight));
  }
  // Were a repeat to restart the 20 ms interval, one every 10 ms would keep it from running out
  // and leave the ship at 128.
  steps.push_back(Check([](TTarvok& g) { EXPECT_EQ(g.ship->Left, 128 + 5 * 15); }));
  RunGame(steps);
}

TEST(Ship, OtherKeysChangeNothing) {
  RunGame({Press('A'), Press(38), Press(40), Press(13), Press(27), Wait(100),
           Check([](TTarvok& g) {
             EXPECT_EQ(g.ship->Left, 128);
             EXPECT_FALSE(g.move->Enabled);
             EXPECT_EQ(Direction, "");
             EXPECT_FALSE(g.shot1->Visible);
           })});
}

}  // namespace
