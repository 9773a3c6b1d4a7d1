// Picture loading: the game's own files through the game's loaders, and
// every kind of bad file a player's disk can hold.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "platform/errors.h"
#include "platform/picture.h"
#include "shell/shot_picture.h"

namespace {

namespace fs = std::filesystem;

// Paths are relative to the current directory, so this suite has to start in the repository's
// root, where "images" and "media" lie.
struct Asset {
  const char* path;
  int width, height;
};

TEST(GamePictures, EveryFileDecodesAtTheSizeItIsDrawn) {
  const Asset assets[] = {
      {"images/space.jpg", 441, 537}, {"images/enemy1.jpg", 50, 75},
      {"images/enemy2.jpg", 50, 75},  {"images/enemy3.jpg", 50, 75},
      {"images/enemy4.jpg", 50, 75},  {"images/enemy5.jpg", 50, 75},
      {"images/ship_01.bmp", 178, 153},
  };
  for (const Asset& a : assets) {
    SCOPED_TRACE(a.path);
    plat::Picture p = plat::LoadPictureFile(a.path);
    EXPECT_EQ(p.width, a.width);
    EXPECT_EQ(p.height, a.height);
  }
  // Only the top level of the two directories is summed, and the bound is strict: 1,048,576 bytes
  // in all would already fail.
  std::uintmax_t total = 0;
  for (const char* dir : {"images", "media"})
    for (const auto& f : fs::directory_iterator(dir)) total += f.file_size();
  EXPECT_LT(total, 1024u * 1024u) << "the game's files should stay small";
}

TEST(GamePictures, EnemiesHaveADarkBorderThatBlendsWithTheStarfield) {
  for (int i = 1; i <= 5; ++i) {
    plat::Picture p = plat::LoadPictureFile("images/enemy" + std::to_string(i) + ".jpg");
    SCOPED_TRACE(i);
    int bright = 0, lit_inside = 0;
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) {
        const plat::Color c = p.At(x, y);
        // The brightest channel decides, so a pure blue 0x000040 counts as 64, as bright as a grey
        // of that level.
        const int m = std::max({int(c >> 16 & 255), int(c >> 8 & 255), int(c & 255)});
        // The frame is two pixels wide: in a 50 x 75 picture, columns 0, 1, 48, 49 and rows 0, 1,
        // 73, 74. That leaves 46 x 71 = 3266 pixels inside.
        const bool border = x < 2 || y < 2 || x >= p.width - 2 || y >= p.height - 2;
        // JPEG is lossy, so black is not expected to come back as exactly 0; up to 32 still passes
        // as dark. Inside, values from 33 to 96 count for neither side.
        if (border && m > 32) ++bright;
        if (!border && m > 96) ++lit_inside;
      }
    EXPECT_EQ(bright, 0);
    EXPECT_GT(lit_inside, 200) << "an enemy, not an empty frame";
  }
}

TEST(GamePictures, ShipIsTransparentByItsBottomLeftColourAndHasABody) {
  plat::Picture p = plat::LoadPictureFile("images/ship_01.bmp");
  ASSERT_TRUE(p.is_bitmap);
  EXPECT_EQ(p.transparent_color, p.At(0, p.height - 1));
  // The corners are background; the gun at the middle is ship.
  EXPECT_EQ(p.At(0, 0), p.transparent_color);
  EXPECT_EQ(p.At(p.width - 1, 0), p.transparent_color);
  // Each comparison adds 0 or 1. The picture has 178 x 153 = 27234 pixels, so the body must cover
  // roughly 15 % of it.
  int body = 0;
  for (plat::Color c : p.pixels) body += c != p.transparent_color;
  EXPECT_GT(body, 4000);
  bool gun_column = false;
  // The comparison binds before |=, so one ship pixel in the top 40 rows of column 89, the middle
  // of 178, is enough.
  for (int y = 0; y < 40; ++y) gun_column |= p.At(89, y) != p.transparent_color;
  EXPECT_TRUE(gun_column) << "shots leave the ship 89 pixels from its left edge";
}

TEST(GamePictures, TheStoredShotIsANineByNineteenBoltOnBlack) {
  // The bytes come from the program itself and go straight to the decoder, without a file or a
  // choice by extension.
  plat::Picture p = plat::DecodeJpeg(ShotPictureJpeg());
  EXPECT_EQ(p.width, 9);
  EXPECT_EQ(p.height, 19);
  const plat::Color corner = p.At(0, 0);
  EXPECT_LT(std::max({corner >> 16 & 255, corner >> 8 & 255, corner & 255}), 40u);
  // Column 4 is the exact middle of the nine; only red is checked, so the core may be white,
  // yellow or red.
  const plat::Color mid = p.At(4, 8);
  EXPECT_GT(mid >> 16 & 255, 200u) << "a hot core";
}

// Bad files, each with the error a player is shown.
struct BadFile {
  // Serves only to label a failure in the trace.
  const char* name;
  // Null when no file is to be made, as in the "missing" case; callers test for that, since
  // calling an empty std::function throws.
  std::function<void(const fs::path&)> make;  // writes the file at the path
  // Relative to the scratch directory; its extension picks the loader, whatever the bytes are.
  const char* file;                           // the name it is loaded by
  // Must match Kind() exactly, while the text below only has to occur somewhere in the message.
  const char* error_kind;                     // EFileOpenError, ...
  const char* text;                           // part of the message
};

// The temporary stream closes at the end of the statement, so the bytes are on disk before a
// loader opens the file.
void Write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Low byte first on whatever machine runs this, as bitmap headers store numbers: 100000 is 0x186A0
// and gives A0 86 01 00.
std::string Le32(std::uint32_t v) {
  return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

TEST(PictureErrors, EachBadFileGetsItsOwnClearError) {
  // From here on the current directory is the scratch one, so bare file names land there and the
  // originals need the repository's path.
  test::ScratchDir dir;
  const fs::path repo = dir.Repo();
  const std::string jpeg = Slurp(repo / "images/space.jpg");
  const std::string bmp = Slurp(repo / "images/ship_01.bmp");
  // A JPEG whose frame header claims 60000 x 60000 pixels.
  std::string huge_jpeg = jpeg;
  // After the marker FF C0 come two length bytes and one for the precision, then height and width,
  // high byte first: 0xEA60 is 60000. The bound keeps the last patched byte, i + 8, inside the
  // string.
  for (std::size_t i = 0; i + 8 < huge_jpeg.size(); ++i)
    if ((unsigned char)huge_jpeg[i] == 0xFF && (unsigned char)huge_jpeg[i + 1] == 0xC0) {
      huge_jpeg[i + 5] = char(0xEA); huge_jpeg[i + 6] = char(0x60);
      huge_jpeg[i + 7] = char(0xEA); huge_jpeg[i + 8] = char(0x60);
      break;
    }
  std::string huge_bmp = bmp;
  // Width and height are four bytes each at offsets 18 and 22. Eight bytes replace eight, so the
  // rest of the file stays in place.
  huge_bmp.replace(18, 8, Le32(100000) + Le32(100000));
  std::string lying_bmp = bmp.substr(0, 60);  // header says 178 x 153, no pixels
  // An old OS/2 header holds unsigned 16-bit sizes: 4096 x 65535 pixels
  // (found by the fuzzer, tests/fuzz/corpus/bmp).
  std::string os2_bmp = "BM" + Le32(0x5ba) + Le32(0) + Le32(26) + Le32(12) +
                        std::string("\x00\x10\xff\xff\x01\x00\x18\x00", 8) + bmp.substr(54, 64);

  // File names must differ between cases, because all files stay on disk for the second pass
  // below.
  const BadFile cases[] = {
      {"missing", nullptr, "gone.jpg", "EFileOpenError", "No such file or directory"},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "dir.jpg",
       "EFileOpenError", "Is a directory"},
      {"unknown extension", [](const fs::path& p) { Write(p, "GIF89a"); }, "pic.gif",
       "EInvalidPicture", "(.gif)"},
      {"empty jpeg", [](const fs::path& p) { Write(p, ""); }, "empty.jpg", "EJpegError",
       "JPEG error #"},
      {"bitmap named jpeg", [&](const fs::path& p) { Write(p, bmp); }, "bmp.jpg", "EJpegError",
       "JPEG error #"},
      {"truncated jpeg", [&](const fs::path& p) { Write(p, jpeg.substr(0, jpeg.size() / 2)); },
       "half.jpg", "EJpegError", "JPEG error #"},
      {"jpeg with an absurd size", [&](const fs::path& p) { Write(p, huge_jpeg); }, "huge.jpg",
       "EJpegError", "JPEG error #"},
      {"jpeg named bitmap", [&](const fs::path& p) { Write(p, jpeg); }, "jpg.bmp",
       "EInvalidPicture", "Bitmap image is not valid"},
      {"empty bitmap", [](const fs::path& p) { Write(p, ""); }, "empty.bmp", "EInvalidPicture",
       "Bitmap image is not valid"},
      {"bitmap with an absurd size", [&](const fs::path& p) { Write(p, huge_bmp); }, "huge.bmp",
       "EInvalidPicture", "Bitmap image is not valid"},
      {"bitmap cut after its header", [&](const fs::path& p) { Write(p, lying_bmp); },
       "cut.bmp", "EInvalidPicture", "Bitmap image is not valid"},
      {"OS/2 bitmap with an absurd height", [&](const fs::path& p) { Write(p, os2_bmp); },
       "os2.bmp", "EInvalidPicture", "Bitmap image is not valid"},
  };
  // No bad file makes a loader take memory for the picture it claims.
  auto peak_kb = [] {
    // ru_maxrss is the highest resident size so far, in kB on Linux, and never falls again. A
    // short-lived large buffer is therefore still seen after it was freed, provided its pages were
    // touched.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return long(u.ru_maxrss);
  };
  // Taken after the test's own copies of the files were built, so they do not count against the
  // loaders.
  const long peak_before = peak_kb();
  auto expect_error = [&](const BadFile& c) {
    try {
      plat::LoadPictureFile(c.file);
      ADD_FAILURE() << "loaded without complaint";
    } catch (const plat::Error& e) {
      // Compares the characters, not the pointers.
      EXPECT_STREQ(e.Kind(), c.error_kind);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
      if (std::string(c.error_kind) == "EFileOpenError") {
        // The file was asked for by its bare name, so the loader itself has to complete the path.
        EXPECT_NE(std::string(e.what()).find((dir.Path() / c.file).string()), std::string::npos)
            << "names the full path: " << e.what();
      }
    }
    // The limit is shared by all cases of both passes, as the peak only grows. The OS/2 case
    // claims 4096 x 65535 = 268,431,360 pixels: even at one byte each, filling them would take
    // about four times these 64 MB.
    EXPECT_LT(peak_kb() - peak_before, 64 * 1024) << "kB more at the peak";
  };
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.make) c.make(dir.Path() / c.file);
    expect_error(c);
  }
  // Read and decoded ahead on another thread, each file fails just the same
  // when it is asked for.
  std::vector<std::string> files;
  // Six of the twelve cases count, the missing file and the directory among them; the .gif and the
  // five .bmp names do not.
  int jpegs = 0;
  for (const BadFile& c : cases) {
    files.emplace_back(c.file);
    const std::string ext = fs::path(c.file).extension().string();
    jpegs += ext == ".jpg" || ext == ".jpeg";
  }
  // Has to outlive the loop: loads find its results without being handed the object, and those
  // left over go when it does.
  const plat::PicturesAhead ahead(files);
  for (const BadFile& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", decoded ahead");
    expect_error(c);
  }
  // A failure handed over counts as taken, just like a picture.
  EXPECT_EQ(plat::PicturesAhead::Taken(), jpegs) << "bitmaps are left to the caller's thread";
}

TEST(PicturesAhead, EachFileIsTakenOnceAndWhatNobodyAskedForIsDropped) {
  test::ScratchDir dir;
  const fs::path small = dir.Repo() / "images/enemy1.jpg";  // 50 x 75
  const fs::path big = dir.Repo() / "images/space.jpg";     // 441 x 537
  fs::copy_file(small, "a.jpg");
  fs::copy_file(small, "b.jpg");
  {
    // a.jpg is listed twice on purpose: it must still be handed over only once.
    const plat::PicturesAhead ahead({"a.jpg", "b.jpg", "a.jpg"});
    EXPECT_EQ(plat::LoadPictureFile("a.jpg").width, 50);
    EXPECT_EQ(plat::PicturesAhead::Taken(), 1);
    // Asked again, the file is read again, as it is now.
    fs::copy_file(big, "a.jpg", fs::copy_options::overwrite_existing);
    // Width 441 proves a fresh read from disk; the picture decoded ahead was 50 wide.
    EXPECT_EQ(plat::LoadPictureFile("a.jpg").width, 441);
    EXPECT_EQ(plat::PicturesAhead::Taken(), 1);
  }
  // b.jpg was never asked for while it was ahead: no stale picture is kept.
  fs::copy_file(big, "b.jpg", fs::copy_options::overwrite_existing);
  // A width of 50 here would be the picture decoded before the file was replaced.
  EXPECT_EQ(plat::LoadPictureFile("b.jpg").width, 441);
  EXPECT_EQ(plat::PicturesAhead::Taken(), 1);
}

TEST(PictureErrors, ExtensionsAreChosenRegardlessOfCase) {
  test::ScratchDir dir;
  fs::copy_file(dir.Repo() / "images/enemy1.jpg", "E.JPEG");
  fs::copy_file(dir.Repo() / "images/ship_01.bmp", "S.Bmp");
  // An extension that is not recognised throws EInvalidPicture, so a match by exact case would
  // fail here; the widths show that the right picture was decoded.
  EXPECT_EQ(plat::LoadPictureFile("E.JPEG").width, 50);
  EXPECT_EQ(plat::LoadPictureFile("S.Bmp").width, 178);
}

}  // namespace
