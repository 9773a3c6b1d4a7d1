// Bad files at start-up, and exceptions in handlers: the boxes a player
// sees and what the game does after them.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>

#include "harness.h"
#include "platform/window.h"

namespace {

using namespace test;
namespace fs = std::filesystem;

void Garbage(const fs::path& p) {
  fs::remove_all(p);
  std::ofstream(p, std::ios::binary) << std::string(4000, '\x5a');
}
void Empty(const fs::path& p) {
  fs::remove_all(p);
  std::ofstream{p};
}
void Directory(const fs::path& p) {
  fs::remove_all(p);
  fs::create_directories(p);
}
void Truncate(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() / 3);
}
void HugeJpegHeader(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), {});
  for (std::size_t i = 0; i + 8 < b.size(); ++i)
    if ((unsigned char)b[i] == 0xFF && (unsigned char)b[i + 1] == 0xC0) {
      b[i + 5] = b[i + 7] = char(0xFF);
      b[i + 6] = b[i + 8] = char(0xF0);
      break;
    }
  std::ofstream(p, std::ios::binary | std::ios::trunc) << b;
}

TEST(StartupErrors, ASoundThatCannotBeOpenedStopsTheStartWithExitCodeOne) {
  // The box ends the program by its OK, or by the end of the session (a
  // close request with no game window behind the box).
  struct Case {
    const char* name; const char* file; void (*spoil)(const fs::path&); const char* says;
    plat::Event::Type ends = plat::Event::BoxOk;
  };
  const Case cases[] = {
      {"no media folder", "media", [](const fs::path& p) { fs::remove_all(p); },
       "Cannot open \"media/music.mp3\": No such file or directory."},
      {"garbage music", "media/music.mp3", Garbage, "media/music.mp3"},
      {"empty explosion", "media/enemy.mp3", Empty, "media/enemy.mp3", plat::Event::Close},
      {"fire is a folder", "media/fire.mp3", Directory,
       "Cannot open \"media/fire.mp3\": Is a directory.", plat::Event::Close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir({"images", "media"});
    c.spoil(dir.Path() / c.file);
    Result r = RunGame({CheckApp([&](plat::Application& app) {
                          ASSERT_EQ(app.Boxes().size(), 1u);
                          const plat::MessageBox& box = app.Boxes()[0];
                          EXPECT_EQ(box.caption, "Application Error");
                          EXPECT_EQ(box.icon, plat::Icon::Stop);
                          EXPECT_EQ(box.text.rfind("Exception ESoundError in module ", 0), 0u)
                              << box.text;
                          EXPECT_NE(box.text.find(c.says), std::string::npos) << box.text;
                          EXPECT_EQ(app.MainForm(), nullptr) << "the window is never shown";
                        }),
                        Wait(3000), Send({c.ends}), Wait(5000)});
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.t, 3000);
  }
}

// A WAVE file of `seconds` of a quiet tone: a sound the mixer decodes
// happily when it is let to.
void Wave(const fs::path& p, double seconds) {
  const std::uint32_t rate = 22050, samples = std::uint32_t(rate * seconds);
  std::string b = "RIFF";
  auto u32 = [&b](std::uint32_t v) { for (int i = 0; i < 4; ++i) b += char(v >> (8 * i)); };
  auto u16 = [&b](std::uint16_t v) { b += char(v); b += char(v >> 8); };
  u32(36 + 2 * samples);
  b += "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(rate), u32(2 * rate), u16(2), u16(16);
  b += "data";
  u32(2 * samples);
  for (std::uint32_t i = 0; i < samples; ++i) u16(std::uint16_t((i / 50) % 2 ? 3000 : -3000));
  fs::remove_all(p);
  std::ofstream(p, std::ios::binary) << b;
}

// The channels' files are MP3 and are decoded as nothing else: a sound of
// another kind named .mp3 is refused before any other decoder sees it, as
// a file that does not decode. The damaged FLAC file is one that made
// libFLAC leak when the mixer still passed it on: the sanitizer build runs
// this without any suppression for it.
TEST(StartupErrors, ASoundOfAnotherKindUnderAnMp3NameIsNotOpened) {
  const fs::path flac = fs::current_path() / "tests/fuzz/corpus/mp3/damaged-flac-metadata.mp3";
  struct Case { const char* name; const char* file; std::function<void(const fs::path&)> make; };
  const Case cases[] = {
      {"damaged FLAC as the explosion", "media/enemy.mp3",
       [&](const fs::path& p) { fs::remove_all(p); fs::copy_file(flac, p); }},
      {"WAVE as the fire sound", "media/fire.mp3", [](const fs::path& p) { Wave(p, 0.3); }},
      {"long WAVE as the streamed music", "media/music.mp3", [](const fs::path& p) { Wave(p, 3); }},
      {"Ogg header as the music", "media/music.mp3",
       [](const fs::path& p) { std::ofstream(p, std::ios::binary) << "OggS" << std::string(3000, '\0'); }},
      {"MIDI header as the fire sound", "media/fire.mp3",
       [](const fs::path& p) { std::ofstream(p, std::ios::binary) << "MThd" << std::string(3000, '\1'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir({"images", "media"});
    c.make(dir.Path() / c.file);
    Result r = RunGame({CheckApp([&](plat::Application& app) {
                          ASSERT_EQ(app.Boxes().size(), 1u);
                          const plat::MessageBox& box = app.Boxes()[0];
                          EXPECT_EQ(box.caption, "Application Error");
                          EXPECT_NE(box.text.find("Cannot open \"" + std::string(c.file) +
                                                  "\": The file is not an MP3 sound."),
                                    std::string::npos)
                              << box.text;
                          EXPECT_EQ(app.MainForm(), nullptr);
                        }),
                        Send({plat::Event::BoxOk}), Wait(1000)});
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.exit_code, 1);
  }
}

TEST(StartupErrors, APictureThatCannotBeLoadedStopsFormCreateThereAndTheGameRunsOn) {
  struct Case {
    const char* name;
    const char* file;
    void (*spoil)(const fs::path&);
    const char* says;  // the box's text, or its start when it names a path
    int loaded;        // pictures loaded before the bad one
  };
  const Case cases[] = {
      {"no images folder", "images", [](const fs::path& p) { fs::remove_all(p); },
       "Cannot open file \"", 0},
      {"starfield is empty", "images/space.jpg", Empty, "JPEG error #", 0},
      {"starfield is a folder", "images/space.jpg", Directory, "Cannot open file \"", 0},
      {"starfield claims an absurd size", "images/space.jpg", HugeJpegHeader, "JPEG error #", 0},
      {"ship cut short", "images/ship_01.bmp", Truncate, "Bitmap image is not valid.", 1},
      {"ship is garbage", "images/ship_01.bmp", Garbage, "Bitmap image is not valid.", 1},
      {"third enemy cut short", "images/enemy3.jpg", Truncate, "JPEG error #", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir({"images", "media"});
    c.spoil(dir.Path() / c.file);
    Result r = RunGame({
        CheckApp([&](plat::Application& app) {
          ASSERT_EQ(app.Boxes().size(), 1u);
          const plat::MessageBox& box = app.Boxes()[0];
          EXPECT_EQ(box.caption, "Meldra-Tarvok");
          EXPECT_EQ(box.icon, plat::Icon::Stop);
          EXPECT_EQ(box.text.rfind(c.says, 0), 0u) << box.text;
          EXPECT_EQ(box.text.back(), '.');
          if (std::string(c.says).find("Cannot open") == 0) {
            EXPECT_NE(box.text.find((dir.Path() / "images/space.jpg").string()),
                      std::string::npos)
                << "names the full path: " << box.text;
          }
          EXPECT_FALSE(Game().Shown()) << "FormCreate has not finished";
        }),
        // The box's own loop keeps the timers going while it waits.
        Wait(1500), Check([](TTarvok& g) { EXPECT_EQ(g.bgmusic->Plays(), 1); }),
        Send({plat::Event::BoxOk}), Wait(10),
        Check([&](TTarvok& g) {
          EXPECT_TRUE(g.Shown());
          plat::Image* pics[] = {g.space, g.ship, g.e1, g.e2, g.e3, g.e4, g.e5};
          for (int i = 0; i < 7; ++i)
            EXPECT_EQ(pics[i]->GetPicture().Empty(), i >= c.loaded) << pics[i]->Name();
          // FormCreate's later steps never ran: the variables stand at zero
          // and the formation does not march.
          EXPECT_EQ(GunOffset, 0);
          EXPECT_EQ(Level, 0);
          EXPECT_EQ(MarchPhase, 0);
          EXPECT_EQ(g.e1->Left, 40);
          EXPECT_EQ(g.e1->Top, 48);
        }),
        Wait(3000), Check([](TTarvok& g) {
          EXPECT_EQ(g.e1->Left, 40);
          EXPECT_GE(g.bgmusic->Plays(), 2) << "the music begins with a formation tick";
          EXPECT_TRUE(g.bgmusic->Playing());
        }),
        Send({plat::Event::Close})});
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.exit_code, 0);
  }
}

TEST(HandlerErrors, TheBoxAddsAFullStopOnlyAfterCharactersThatSortAfterIt) {
  EXPECT_EQ(plat::BoxText("JPEG error #42"), "JPEG error #42.");
  EXPECT_EQ(plat::BoxText("done."), "done.");
  EXPECT_EQ(plat::BoxText("what?"), "what?.");  // '?' sorts after '.'
  EXPECT_EQ(plat::BoxText("wait!"), "wait!");   // '!' sorts before it
  EXPECT_EQ(plat::BoxText("a-"), "a-");
  EXPECT_EQ(plat::BoxText(""), "");
}

TEST(HandlerErrors, AFailingTimerHandlerIsShownTimersRunOnAndKeysWaitForTheBox) {
  int fails = 0;
  Result r = RunGame({
      Check([&](TTarvok& g) {
        g.NextRound->OnTimer = [&fails] {
          ++fails;
          throw std::runtime_error("the countdown broke");
        };
        g.NextRound->Enabled = true;
      }),
      Wait(1000),  // the first failure: its box opens
      CheckApp([&](plat::Application& app) {
        ASSERT_EQ(app.Boxes().size(), 1u);
        EXPECT_EQ(app.Boxes()[0].caption, "Meldra-Tarvok");
        EXPECT_EQ(app.Boxes()[0].text, "the countdown broke.");
      }),
      // While it waits: the failing timer fails again (a second box), the
      // formation goes on, and the game window takes no keys.
      Wait(1000), Down(39), Wait(100), Up(39),
      CheckApp([&](plat::Application& app) {
        EXPECT_EQ(app.Boxes().size(), 2u);
        EXPECT_EQ(Game().e1->Left, 15);
        EXPECT_EQ(Game().e1->Top, 73);
        EXPECT_EQ(Game().ship->Left, 128);
      }),
      Send({plat::Event::BoxOk}), Send({plat::Event::BoxOk}),
      Check([&](TTarvok& g) {
        g.NextRound->Enabled = false;
        EXPECT_TRUE(plat::Application::Current()->Boxes().empty());
      }),
      Down(39), Wait(20), Check([](TTarvok& g) { EXPECT_EQ(g.ship->Left, 143); }),
  });
  EXPECT_EQ(fails, 2);
  EXPECT_FALSE(r.ended);
}

TEST(HandlerErrors, ClosingWhileABoxIsOpenEndsTheProgramAtOnce) {
  Result r = RunGame({
      Check([](TTarvok& g) {
        g.NextRound->OnTimer = [] { throw std::runtime_error("x"); };
        g.NextRound->Enabled = true;
      }),
      Wait(1500), Send({plat::Event::Close}), Wait(5000),
  });
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.t, 1500);
}

}  // namespace
