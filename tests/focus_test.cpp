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

TEST(Focus, TheMouseClicksAButtonWhenPressedAndReleasedOnIt) {
  // btnlose: panel at 32, 152; button at 138, 112 inside it, 97 x 25.
  const int x = 32 + 138 + 40, y = 152 + 112 + 12;
  RunGame({Wait(23000),
           Send({plat::Event::MouseDown, 0, x, y}), Send({plat::Event::MouseUp, 0, x + 200, y}),
           Check([](TTarvok& g) { EXPECT_TRUE(g.panlose->Visible) << "released beside it"; }),
           FocusIs("btnlose"),
           Send({plat::Event::MouseDown, 0, x, y}), Send({plat::Event::MouseUp, 0, x, y}),
           Check([](TTarvok& g) { EXPECT_FALSE(g.panlose->Visible); })});
}

}  // namespace
