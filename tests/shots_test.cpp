// Shots: slots, launching, flight.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using namespace test;

// Fires with the space bar and follows the shots through their three slots. A press takes a free
// slot, sets its flag and shows its image at the ship; the shot timer then lifts it 5 pixels every
// 20 ms. The referee gives the slot back once the shot has left the window or its image is hidden.
// The flags are globals and the images belong to the window, so the checks read both.
constexpr int kSpace = 32;

TEST(Shots, FourQuickPressesFireSlotsOneTwoThreeAndIgnoreTheFourth) {
  RunGame({Press(kSpace), Press(kSpace), Press(kSpace), Press(kSpace),
           Check([](TTarvok& g) {
             EXPECT_TRUE(Shot1Flying && Shot2Flying && Shot3Flying);
             EXPECT_EQ(Shot1Flying, kTrue);  // all bits set
             for (plat::Image* s : {g.shot1, g.shot2, g.shot3}) {
               EXPECT_TRUE(s->Visible);
               // No time passes between the presses, so no tick has lifted a shot yet.
               EXPECT_EQ(s->Top, 385);
               EXPECT_EQ(s->Left, 128 + 85);
             }
             EXPECT_EQ(g.pfire->Restarts(), 3);
             EXPECT_TRUE(g.shot->Enabled);
           })});
}

TEST(Shots, AShotRisesFivePixelsATickAndIsFreedAtMinusFive) {
  // From the left bound the shot flies up beside the formation.
  RunGame({Down(37), Wait(300), Up(37), Check([](TTarvok& g) { EXPECT_EQ(g.ship->Left, -82); }),
           Press(kSpace), Wait(20), Check([](TTarvok& g) { EXPECT_EQ(g.shot1->Top, 380); }),
           Wait(20 * 76), Check([](TTarvok& g) {
             // This is tick 77 since the launch: 385 - 77 * 5 = 0. A shot at 0 still holds its
             // slot.
             EXPECT_EQ(g.shot1->Top, 0);
             EXPECT_TRUE(Shot1Flying);
           }),
           // Tick 78 lifts it to -5; the referee of the same instant frees it.
           Wait(20), Check([](TTarvok& g) {
             EXPECT_FALSE(Shot1Flying);
             EXPECT_FALSE(g.shot1->Visible);
             EXPECT_EQ(g.shot1->Top, 385);
             EXPECT_TRUE(g.shot->Enabled);  // never switched off
           })});
}

TEST(Shots, TheFirstFreeSlotIsTaken) {
  RunGame({Press(kSpace), Wait(200), Press(kSpace), Wait(200),
           // Slot 1 leaves the window first; slot 2 is still up.
           Check([](TTarvok& g) {
             g.shot2->Visible = false;  // as after a hit
           }),
           Wait(20),  // the referee frees slot 2
           Check([](TTarvok&) {
             EXPECT_TRUE(Shot1Flying);
             EXPECT_FALSE(Shot2Flying);
           }),
           Press(kSpace), Check([](TTarvok& g) {
             // The freed slot 2 is taken before the unused slot 3, and its image starts again from
             // 385.
             EXPECT_TRUE(Shot2Flying);
             EXPECT_FALSE(Shot3Flying);
             EXPECT_EQ(g.shot2->Top, 385);
           })});
}

TEST(Shots, NoFiringWhileTheWonOrLostPanelIsUpButTheEndPanelAllowsIt) {
  struct Case { const char* panel; bool fires; };
  for (const Case c : {Case{"panwin", false}, Case{"panlose", false}, Case{"panend", true}}) {
    SCOPED_TRACE(c.panel);
    // The panel is shown by hand, so firing depends on its visibility alone and no level has to be
    // played.
    RunGame({Check([&](TTarvok& g) { g.Find(c.panel)->Visible = true; }), Press(kSpace),
             Check([&](TTarvok& g) {
               EXPECT_EQ(bool(Shot1Flying), c.fires);
               EXPECT_EQ(g.shot1->Visible.Get(), c.fires);
             })});
  }
}

TEST(Shots, HoldingSpaceFiresOnEachRepeatWhileASlotIsFree) {
  RunGame({Down(kSpace), Wait(30), Down(kSpace), Wait(30), Down(kSpace), Wait(30),
           Down(kSpace), Check([](TTarvok& g) {
             EXPECT_TRUE(Shot1Flying && Shot2Flying && Shot3Flying);
             // The presses come at 0, 30, 60 and 90 ms, the ticks at 20, 40, 60 and 80. Shot 1
             // gets all four; shot 3, launched just after the tick at 60, gets one. A launch that
             // restarted the timer would shift these ticks.
             EXPECT_EQ(g.shot1->Top, 385 - 5 * 4);
             EXPECT_EQ(g.shot3->Top, 385 - 5 * 1);
             EXPECT_EQ(g.pfire->Restarts(), 3);
           })});
}

}  // namespace
