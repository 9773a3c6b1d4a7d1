// The game's font through fontconfig.
#include <fontconfig/fontconfig.h>

#include <cctype>

#include "platform/font_files.h"

namespace plat {
namespace {

bool SameFamily(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i]))
      return false;
  return true;
}

// Asks fontconfig for `family`; returns the file only when the match really
// is that family (unless `any` is set), since fontconfig always answers
// with something.
std::string MatchFile(const char* family, bool bold, bool any) {
  FcPattern* pat = FcPatternCreate();
  FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  FcPatternAddInteger(pat, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pat, FC_SLANT, FC_SLANT_ROMAN);
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult result;
  FcPattern* match = FcFontMatch(nullptr, pat, &result);
  std::string file;
  if (match) {
    FcChar8* got_family = nullptr;
    FcChar8* got_file = nullptr;
    if (FcPatternGetString(match, FC_FAMILY, 0, &got_family) == FcResultMatch &&
        FcPatternGetString(match, FC_FILE, 0, &got_file) == FcResultMatch &&
        (any || SameFamily(reinterpret_cast<char*>(got_family), family)))
      file = reinterpret_cast<char*>(got_file);
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pat);
  return file;
}

// The layout is made for "MS Sans Serif"; Liberation Sans has the
// proportions that keep its texts where they belong. fontconfig's own pick
// for the first name is a much wider face, so it is only the last resort.
std::string Find(bool bold) {
  for (const char* family : {"MS Sans Serif", "Microsoft Sans Serif", "Liberation Sans"})
    if (std::string f = MatchFile(family, bold, false); !f.empty()) return f;
  return MatchFile("sans-serif", bold, true);
}

}  // namespace

FontFiles FindFontFiles() {
  FcInit();
  FontFiles found{Find(false), Find(true)};
  // fontconfig is asked only this once: its configuration and the caches
  // it maps go again at once.
  FcFini();
  return found;
}

}  // namespace plat
