// The window's scale: the factor chosen, where the picture lies, mouse
// positions back to the game's pixels, the pixels blown up, and the
// command line's display options.
#include <gtest/gtest.h>

#include "platform/backends/sdl2/scaling.h"
#include "shell/command_line.h"

namespace {

using plat::Layout;

TEST(Scale, FitsTheUsableArea) {
  struct Case {
    int wanted, area_w, area_h, want;
  } cases[] = {
      {2, 1920, 1200, 2},   // 884 x 1076 fits
      {3, 1920, 1200, 2},   // 1614 rows do not
      {9, 1024, 768, 1},    // only scale 1 fits
      {1, 300, 300, 1},     // never below 1, even when 1 does not fit
      {4, 3840, 2160, 4},   // 1768 x 2152
      {5, 3840, 2160, 4},
      {2, 884, 1076, 2},    // exactly
      {2, 883, 1076, 1},    // a pixel short
      {2, 1920, 1075, 1},
      {0, 1920, 1200, 1},   // nothing asked: 1
      {2000000000, 1920, 1200, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plat::FitScale(c.wanted, 442, 538, c.area_w, c.area_h), c.want)
        << c.wanted << " on " << c.area_w << "x" << c.area_h;
}

TEST(Scale, FollowsTheDesktop) {
  struct Case {
    const char* gdk_scale;
    int dpi, want;
  } cases[] = {
      {nullptr, 0, 1},    {nullptr, 96, 1},  {nullptr, 144, 1}, {nullptr, 191, 1},
      {nullptr, 192, 2},  {nullptr, 288, 3}, {nullptr, 72, 1},  {"2", 0, 2},
      {"3", 96, 3},       {"1", 192, 1},     // GDK_SCALE comes first
      {"", 192, 2},       {"0", 192, 2},     {"x", 192, 2},     {"2.5", 0, 1},
      {"-2", 0, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plat::DesktopScale(c.gdk_scale, c.dpi), c.want)
        << (c.gdk_scale ? c.gdk_scale : "(unset)") << ", dpi " << c.dpi;
}

TEST(Layout, CentresTheLargestMultipleAndMapsTheMouseBack) {
  const Layout full = plat::CentredLayout(442, 538, 1920, 1200);
  EXPECT_EQ(full.scale, 2);
  EXPECT_EQ(full.x, 518);
  EXPECT_EQ(full.y, 62);
  const Layout uhd = plat::CentredLayout(442, 538, 3840, 2160);
  EXPECT_EQ(uhd.scale, 4);
  EXPECT_EQ(uhd.x, (3840 - 1768) / 2);
  EXPECT_EQ(uhd.y, 4);
  const Layout tiny = plat::CentredLayout(442, 538, 400, 400);  // smaller than the game
  EXPECT_EQ(tiny.scale, 1);
  EXPECT_EQ(tiny.x, 0);

  // "Neu beginnen !" spans x 170..266, y 264..288 of the game's pixels.
  struct Case {
    int wx, wy, lx, ly;
    bool inside;
  } cases[] = {
      {518 + 436, 62 + 552, 218, 276, true},  // the button's middle
      {518, 62, 0, 0, true},                  // the first pixel's block
      {519, 63, 0, 0, true},
      {517, 62, -1, 0, false},                // the border just left of it
      {436, 552, -41, 245, false},            // where the button would be unmoved
      {518 + 884, 62, 442, 0, false},         // just right of the picture
      {518 + 883, 62 + 1075, 441, 537, true},
      {0, 0, -259, -31, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(full.LogicalX(c.wx), c.lx) << c.wx;
    EXPECT_EQ(full.LogicalY(c.wy), c.ly) << c.wy;
    EXPECT_EQ(full.Inside(c.wx, c.wy), c.inside) << c.wx << "," << c.wy;
  }
  EXPECT_EQ(full.ToWindow({170, 264, 97, 25}), (plat::Rect{858, 590, 194, 50}));

  plat::Rect parts[4];
  ASSERT_EQ(full.Borders(1920, 1200, parts), 4);
  long area = 0;
  for (const plat::Rect& r : parts) {
    EXPECT_TRUE(r.Intersect({518, 62, 884, 1076}).Empty());
    area += long(r.w) * r.h;
  }
  EXPECT_EQ(area, 1920L * 1200 - 884L * 1076);  // all the rest, nothing twice
  const Layout window{3, 0, 0, 442, 538};
  EXPECT_EQ(window.Borders(1326, 1614, parts), 0);
}

TEST(ScaleArea, MakesEachPixelABlock) {
  plat::Canvas frame(5, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) frame.Fill({x, y, 1, 1}, plat::Rgb(x * 40, y * 60, 7));
  for (int scale : {1, 2, 3}) {
    const plat::Rect a{1, 1, 3, 2};
    const std::size_t pitch = 3 * scale + 2;  // a wider buffer: its rest stays
    std::vector<plat::Color> out(pitch * 2 * scale, 0xdeadbe);
    plat::ScaleArea(frame, a, scale, out.data(), pitch);
    for (int y = 0; y < 2 * scale; ++y)
      for (std::size_t x = 0; x < pitch; ++x) {
        const plat::Color want = x < std::size_t(3 * scale)
                                     ? frame.At(a.x + int(x) / scale, a.y + y / scale)
                                     : 0xdeadbe;
        ASSERT_EQ(out[y * pitch + x], want) << "scale " << scale << " at " << x << "," << y;
      }
  }
}

TEST(DisplayOptions, TheCommandLineTakesScaleAndFullscreen) {
  struct Case {
    std::vector<std::string> args;
    int scale;
    bool fullscreen;
    bool error;
  } cases[] = {
      {{}, 0, false, false},
      {{"--scale", "2"}, 2, false, false},
      {{"--scale=3", "--fullscreen"}, 3, true, false},
      {{"--fullscreen"}, 0, true, false},
      {{"--fullscreen", "--scale", "4"}, 4, true, false},
      {{"--scale", "0"}, 0, false, true},
      {{"--scale", "x"}, 0, false, true},
      {{"--scale"}, 0, false, true},
      {{"--scale", "-2"}, 0, false, true},
      {{"--scale", "2.5"}, 0, false, true},
      {{"--scale="}, 0, false, true},
      {{"--scale", "99999999999"}, 0, false, true},
      {{"--fullscreen=1"}, 0, false, true},
      {{"--scale", "999"}, 999, false, false},  // too large for any screen: it shrinks later
  };
  for (const Case& c : cases) {
    const ParsedCommandLine parsed = ParseCommandLine(c.args);
    EXPECT_EQ(!parsed.error.empty(), c.error) << testing::PrintToString(c.args) << ": " << parsed.error;
    if (c.error) continue;
    EXPECT_EQ(parsed.options.display.scale, c.scale) << testing::PrintToString(c.args);
    EXPECT_EQ(parsed.options.display.fullscreen, c.fullscreen) << testing::PrintToString(c.args);
  }
}

}  // namespace
