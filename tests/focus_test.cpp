// Keyboard focus: only the panels' buttons take it, and while one has it
// no key reaches the game.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using namespace test;

Step Show(const char* panel) {
  return Check([panel](TTarvok& g) { g.Find(panel)->Visible = true; });
}
Step Tab() { return Press(9); }
Step Activate() { return Send({plat::Event::Activate}); }
Step FocusIs(const char* name) {
  return Check([name](TTarvok& g) {
    EXPECT_EQ(g.Focused() ? g.Focused()->Name() : std::string("window"), name);
  });
}

TEST(Focus, OnlyAVisiblePanelsButtonTakesItByTabOrActivation) {
  RunGame({Tab(), Activate(), FocusIs("window"),
           Show("panend"), FocusIs("window"),  // showing a panel moves nothing
           Tab(), FocusIs("btnend")});
  RunGame({Show("panlose"), Activate(), FocusIs("btnlose")});
}

TEST(Focus, SpaceClicksTheFocusedButtonOnReleaseAndEnterAtOnce) {
  RunGame({Wait(23000), Check([](TTarvok& g) { ASSERT_TRUE(g.panlose->Visible); }), Tab(),
           Down(32), Check([](TTarvok& g) { EXPECT_TRUE(g.panlose->Visible); }),
           Up(32), Check([](TTarvok& g) {
             EXPECT_FALSE(g.panlose->Visible);  // a new game
             EXPECT_FALSE(Shot1Flying);
           }),
           FocusIs("window")});  // hiding the panel gave the focus back
  Result r = RunGame({Show("panend"), Tab(), Down(13), Wait(1000)});
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Focus, WithTheEndButtonFocusedSpaceEndsTheGameInsteadOfFiring) {
  Result r = RunGame({Show("panend"), Press(32),
                      Check([](TTarvok&) { EXPECT_TRUE(Shot1Flying); }),  // fires
                      Tab(), Press(32), Wait(1000)});
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Focus, AnArrowReleasedWhileAButtonHasTheFocusLeavesTheShipGoing) {
  RunGame({Show("panend"), Down(37), Wait(40), Tab(), Up(37),
           Check([](TTarvok& g) { EXPECT_TRUE(g.move->Enabled); }), Wait(1000),
           Check([](TTarvok& g) {
             EXPECT_EQ(g.ship->Left, -82);  // on to its bound
             EXPECT_TRUE(g.move->Enabled);
             // Arrows move the focus among the panel's controls, not the ship.
           }),
           Down(39), Wait(100), Check([](TTarvok& g) {
             EXPECT_EQ(Direction, "left");
             EXPECT_EQ(g.ship->Left, -82);
           })});
}

TEST(Focus, AClickGivesTheButtonTheFocusBeforeItRuns) {
  RunGame({Wait(23000), Click("btnlose"), FocusIs("window"),
           Check([](TTarvok& g) { EXPECT_FALSE(g.panlose->Visible); })});
}

}  // namespace
