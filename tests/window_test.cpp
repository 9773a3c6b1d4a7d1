// The game window as it is built: what shows at start, the state after
// FormCreate, and what the player sees painted.
#include <gtest/gtest.h>

#include <set>

#include "harness.h"
#include "platform/picture.h"

namespace {

using test::Check;
using test::CheckApp;
using test::RunGame;

TEST(GameWindow, AtStartOnlyTheStarfieldEnemiesShipLineAndTwoLabelsShow) {
  std::set<std::string> showing;
  std::vector<std::string> order;
  auto r = RunGame({CheckApp([&](plat::Application& app) {
    EXPECT_EQ(app.Title, "Meldra-Tarvok");
    TTarvok& g = test::Game();
    EXPECT_EQ(g.Caption, "Meldra-Tarvok");
    EXPECT_EQ(g.ClientWidth(), 442);
    EXPECT_EQ(g.ClientHeight(), 538);
    EXPECT_TRUE(g.Shown());
    EXPECT_TRUE(g.DoubleBuffered);
    for (const auto& e : g.Elements()) {
      order.push_back(e->Name());
      if (e->IsVisual() && e->Showing()) showing.insert(e->Name());
    }
  })});
  EXPECT_FALSE(r.ended);
  EXPECT_EQ(showing, (std::set<std::string>{"space", "e1", "e2", "e3", "e4", "e5", "ship",
                                            "deadline", "lablevel", "Label9"}));
  ASSERT_EQ(order.size(), 37u);
  EXPECT_EQ(order.front(), "space");
  EXPECT_EQ(order[7], "deadline");
  EXPECT_EQ(order.back(), "NextRound");
}

TEST(GameWindow, FormCreateSetsTheStartValuesAndStartsTheMusic) {
  RunGame({Check([](TTarvok& g) {
    EXPECT_EQ(GunOffset, 85);
    EXPECT_EQ(Score, 0);
    EXPECT_EQ(PointsPerHit, 10);
    EXPECT_EQ(MarchPhase, 1);
    EXPECT_EQ(Level, 1);
    EXPECT_EQ(MarchStep, 25);
    EXPECT_EQ(Countdown, 0);
    EXPECT_EQ(Direction, "");
    EXPECT_FALSE(Shot1Flying || Shot2Flying || Shot3Flying);
    EXPECT_TRUE(g.bgmusic->Playing());
    EXPECT_EQ(g.bgmusic->Plays(), 1);
    EXPECT_TRUE(g.enemymove->Enabled);
    EXPECT_EQ(g.enemymove->Interval, 1000);
    EXPECT_TRUE(g.lose->Enabled);
    EXPECT_FALSE(g.shot->Enabled || g.move->Enabled || g.NextRound->Enabled);
    // The formation timer was left running by the description: its first
    // tick comes one second after start, not after FormCreate's enable.
    EXPECT_EQ(g.enemymove->Due(), 1000);
    EXPECT_EQ(g.lablevel->Text.Get(), "Level 1");
    EXPECT_EQ(g.shot1->GetPicture().height, 19);
    // Every JPEG FormCreate loads was decoded ahead, while the window was
    // built: the list of files ahead names what FormCreate loads.
    EXPECT_EQ(plat::PicturesAhead::Taken(), 6);
  })});
}

TEST(GameWindow, ALabelFollowsItsText) {
  RunGame({Check([](TTarvok& g) {
    const int empty = g.labscore->Width;
    g.labscore->Text = "4250";
    EXPECT_GT(g.labscore->Width, empty + 20);
    EXPECT_EQ(g.labscore->Height, 13);
    EXPECT_EQ(g.lblTime->Height, 24);
    EXPECT_EQ(g.Label8->Height, 20);
  })});
}

TEST(GameWindow, EveryPanelTextFitsInsideItsPanel) {
  RunGame({Check([](TTarvok& g) {
    for (const auto& e : g.Elements()) {
      if (!e->Parent()) continue;
      const plat::Element& p = *e->Parent();
      SCOPED_TRACE(e->Name());
      EXPECT_LE(e->Left + e->Width, p.Width - 2);
      EXPECT_LE(e->Top + e->Height, p.Height - 2);
    }
  })});
}

plat::Color Px(const plat::Canvas& c, int x, int y) { return c.At(x, y); }

TEST(Painting, TheLineShipAndStarfieldAreDrawnAsTheyShould) {
  RunGame({CheckApp([](plat::Application& app) {
    const plat::Canvas& c = app.PaintAll();
    // The navy line is 440 x 1: row 384 from x 0 to 439.
    for (int x = 0; x < 440; x += 7) EXPECT_EQ(Px(c, x, 384), plat::colors::Navy) << x;
    EXPECT_NE(Px(c, 440, 384), plat::colors::Navy);
    EXPECT_NE(Px(c, 200, 385), plat::colors::Navy);
    // The starfield leaves a strip of black at the right and the bottom.
    for (int y = 0; y < 538; y += 11) EXPECT_EQ(Px(c, 441, y), plat::colors::Black);
    for (int x = 0; x < 300; x += 11) EXPECT_EQ(Px(c, x, 537), plat::colors::Black) << x;
    // The ship's background colour is never drawn.
    const plat::Color key = test::Game().ship->GetPicture().transparent_color;
    int keyed = 0;
    for (int y = 388; y < 538; ++y)
      for (int x = 128; x < 306; ++x) keyed += Px(c, x, y) == key;
    EXPECT_EQ(keyed, 0);
    // The enemies are drawn where they stand.
    const plat::Picture& e1 = test::Game().e1->GetPicture();
    EXPECT_EQ(Px(c, 40 + 25, 48 + 37), e1.At(25, 37));
  })});
}

TEST(Painting, PanelsLieAboveEverythingAndHideTheirContentsWithThem) {
  RunGame({CheckApp([](plat::Application& app) {
    TTarvok& g = test::Game();
    g.panend->Visible = true;
    const plat::Canvas& c = app.PaintAll();
    // Inside the end panel, away from its texts: the panel's sky blue, even
    // over the ship and the line.
    EXPECT_EQ(Px(c, 24 + 10, 128 + 170), plat::colors::SkyBlue);
    EXPECT_EQ(Px(c, 24 + 380, 128 + 100), plat::colors::SkyBlue);
    // Its button is painted in the button face.
    EXPECT_EQ(Px(c, 24 + 144 + 5, 128 + 128 + 12), plat::colors::BtnFace);
    g.panend->Visible = false;
    const plat::Canvas& after = app.PaintAll();
    EXPECT_NE(Px(after, 24 + 144 + 5, 128 + 128 + 12), plat::colors::BtnFace);
  })});
}

TEST(Painting, ALabelDrawsTheTextItHoldsWhenPainted) {
  RunGame({CheckApp([](plat::Application& app) {
    TTarvok& g = test::Game();
    g.panwin->Visible = true;
    // Pixels of the label that are not the panel's colour: its text.
    auto ink = [&](const plat::Canvas& c) {
      const plat::Rect r = g.labscore->Bounds();
      int n = 0;
      for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x) n += Px(c, x, y) != g.panwin->BackColor;
      return n;
    };
    g.labscore->Text = "4250";
    const int four_digits = ink(app.PaintAll());
    g.labscore->Text = "1";
    const int one_digit = ink(app.PaintAll());
    EXPECT_GT(one_digit, 0);
    EXPECT_LT(one_digit * 2, four_digits);
    g.labscore->Text = "4250";
    EXPECT_EQ(ink(app.PaintAll()), four_digits);
  })});
}

TEST(Painting, ChangesMarkOnlyWhatMoved) {
  RunGame({CheckApp([](plat::Application&) {
    TTarvok& g = test::Game();
    g.TakeDirty();
    g.shot2->Left = 100;  // hidden: nothing to repaint
    EXPECT_FALSE(g.NeedsPaint());
    g.e1->Left = 15;
    EXPECT_EQ(g.TakeDirty(), (plat::Rect{15, 48, 75, 75}));
    g.e1->Left = 15;  // the same value: nothing
    EXPECT_FALSE(g.NeedsPaint());
  })});
}

TEST(Painting, RepaintingOnlyTheMarkedRectanglesGivesTheWholeFrame) {
  RunGame({CheckApp([](plat::Application& app) {
    TTarvok& g = test::Game();
    const plat::Rect all{0, 0, g.ClientWidth(), g.ClientHeight()};
    plat::Canvas frame(all.w, all.h);
    g.Paint(frame, all);
    g.TakeDirty();
    int steps = 0;
    auto repaint = [&](const char* what) {
      const plat::Window::DirtyAreas dirty = g.TakeDirtyAreas();
      EXPECT_LE(dirty.count, plat::Window::kMaxDirtyRects);
      for (int i = 0; i < dirty.count; ++i) g.Paint(frame, dirty.rects[i]);
      const plat::Canvas& whole = app.PaintAll();
      int differ = 0;
      for (int y = 0; y < all.h; ++y)
        for (int x = 0; x < all.w; ++x) differ += frame.At(x, y) != whole.At(x, y);
      EXPECT_EQ(differ, 0) << what << ", step " << steps;
      ++steps;
    };
    // Far apart: the ship low, an enemy high.
    g.ship->Left = 250;
    g.e1->Left = 15;
    EXPECT_EQ(g.TakeDirtyAreas().count, 2);
    g.ship->Left = 128;
    g.e1->Left = 40;
    repaint("ship and enemy");
    g.ship->Left = 20;
    g.FireKeyDown(32);
    g.ship->Left = 160;
    g.FireKeyDown(32);
    g.ship->Left = 300;
    g.FireKeyDown(32);
    repaint("three shots");
    g.move->Enabled = true;
    Direction = "left";
    for (int i = 0; i < 16; ++i) {
      g.shotTimer();
      g.moveTimer();
      if (i % 3 == 0) g.enemymoveTimer();
      repaint("a tick of play");
    }
    // More moving things than rectangles kept.
    for (plat::Image* e : {g.e1, g.e2, g.e3, g.e4, g.e5}) e->Visible = false;
    g.shot1->Top = 200;
    g.shot3->Top = 100;
    g.lablevel->Text = "Level 7";
    g.Label9->Visible = false;
    repaint("many at once");
    g.panwin->Visible = true;
    repaint("a panel");
    g.panwin->Visible = false;
    g.space->Visible = false;
    repaint("no starfield");
  })});
}

}  // namespace
