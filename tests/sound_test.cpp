// Sound channels: Play and Restart on the virtual clock, and files that
// cannot be opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "platform/application.h"
#include "platform/errors.h"
#include "platform/backends/null/headless_backend.h"
#include "platform/backends/sdl2/mixer_audio.h"
#include "platform/picture.h"
#include "platform/window.h"

namespace {

// A window with one sound channel on a headless clock that the test moves.
class SoundRig {
 public:
  explicit SoundRig(const std::string& file) {
    channel = &window.Add(std::make_unique<plat::SoundChannel>(window, "s", nullptr));
    channel->FileName = file;
  }
  void At(std::int64_t t) {
    backend.Advance(t - backend.Now());
    backend.Wait(t);  // the clock stops at t
  }
  plat::HeadlessBackend backend{nullptr};
  plat::Application app{backend};
  plat::Window window{app, 10, 10};
  plat::SoundChannel* channel;
};

TEST(SoundChannel, PlayRunsOnFromWhereItIsAndRewindsOnlyAtTheEnd) {
  SoundRig rig("media/fire.mp3");
  plat::SoundChannel& s = *rig.channel;
  s.Open();
  ASSERT_TRUE(s.IsOpen());
  const int len = s.Length();
  ASSERT_GT(len, 100);
  ASSERT_LT(len, 400);

  s.Play();
  rig.At(50);
  EXPECT_TRUE(s.Playing());
  EXPECT_EQ(s.Position(), 50);
  s.Play();  // still playing: left alone
  rig.At(80);
  EXPECT_EQ(s.Position(), 80);

  rig.At(len + 10);  // it has ended and stands at its end
  EXPECT_FALSE(s.Playing());
  EXPECT_EQ(s.Position(), len);
  s.Play();  // at the end: from the beginning again
  rig.At(len + 30);
  EXPECT_TRUE(s.Playing());
  EXPECT_EQ(s.Position(), 20);
  EXPECT_EQ(s.Plays(), 3);
  EXPECT_EQ(s.Restarts(), 0);
}

TEST(SoundChannel, RestartStartsAnEffectAgainFromItsBeginning) {
  SoundRig rig("media/enemy.mp3");
  plat::SoundChannel& s = *rig.channel;
  s.Open();
  s.Restart();
  rig.At(300);
  EXPECT_EQ(s.Position(), 300);
  s.Restart();
  rig.At(310);
  EXPECT_TRUE(s.Playing());
  EXPECT_EQ(s.Position(), 10);
  EXPECT_EQ(s.Restarts(), 2);
  EXPECT_EQ(s.Plays(), 0);
}

TEST(SoundChannel, TheGameSoundsHaveTheirLengths) {
  struct Want { const char* file; int min_ms, max_ms; };
  for (const Want& w : {Want{"media/music.mp3", 20000, 40000}, Want{"media/fire.mp3", 50, 399},
                        Want{"media/enemy.mp3", 100, 999}}) {
    SoundRig rig(w.file);
    rig.channel->Open();
    EXPECT_GE(rig.channel->Length(), w.min_ms) << w.file;
    EXPECT_LE(rig.channel->Length(), w.max_ms) << w.file;
  }
}

TEST(SoundChannel, AFileThatCannotBeOpenedOrDecodedFailsToOpen) {
  test::ScratchDir dir;
  std::ofstream("garbage.mp3") << std::string(5000, 'x');
  std::ofstream("empty.mp3");
  for (const char* file : {"missing.mp3", "garbage.mp3", "empty.mp3"}) {
    SoundRig rig(file);
    try {
      rig.channel->Open();
      ADD_FAILURE() << file << " opened";
    } catch (const plat::SoundError& e) {
      EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
    }
    EXPECT_FALSE(rig.channel->IsOpen());
    rig.channel->Play();  // a channel that is not open stays silent
    EXPECT_FALSE(rig.channel->Playing());
  }
}

// Descriptors this process holds open.
int OpenFiles() {
  std::filesystem::directory_iterator fds("/proc/self/fd");
  return int(std::distance(begin(fds), end(fds)));
}

TEST(MixerAudio, RejectedFilesAreClosedAndFreedSlotsAreTakenAgain) {
  test::ScratchDir dir;
  // Too short for the mixer to tell its kind: it used to leave such a file
  // open (found by the fuzzer, tests/fuzz/corpus/mp3).
  std::ofstream("short.mp3", std::ios::binary) << std::string("\x01\x0bP\xc4\0\0\xe1\x01\0\0", 10);
  std::ofstream("garbage.mp3") << std::string(5000, 'x');
  plat::MixerAudio audio(false);
  const int files_before = OpenFiles();
  for (int i = 0; i < 20; ++i)
    for (const char* file : {"short.mp3", "garbage.mp3"}) {
      int ms = 0;
      EXPECT_THROW(audio.Load(file, &ms), plat::SoundError) << file;
      const auto bytes = plat::ReadWholeFile(file);
      EXPECT_THROW(audio.Decode(bytes, &ms), plat::SoundError) << file;
    }
  EXPECT_EQ(OpenFiles(), files_before);

  // From memory a sound decodes as from its file; a slot freed by Unload
  // is the next one taken.
  const std::string fire = (dir.Repo() / "media/fire.mp3").string();
  int file_ms = 0, memory_ms = 0;
  const int a = audio.Load(fire, &file_ms);
  const int b = audio.Decode(plat::ReadWholeFile(fire), &memory_ms);
  EXPECT_EQ(memory_ms, file_ms);
  EXPECT_GT(file_ms, 50);
  EXPECT_NE(a, b);
  for (int i = 0; i < 50; ++i) {
    audio.Unload(a);
    int ms = 0;
    ASSERT_EQ(audio.Load(fire, &ms), a);
  }
}

}  // namespace
