/*
 * Turns script text into Commands, one line at a time, and writes and recognises the header of run
 * files. ScriptReader::Next cuts the comment, splits the rest into words, finds the verb in a
 * table and checks the argument by the kind given there; ParseScript repeats this to the end. Bad
 * input leaves as a ScriptError with its line number.
 */
#include "runs/script.h"

#include <algorithm>
#include <charconv>
#include <sstream>

#ifndef MELDRA_VERSION
// A version set by the build must hold no space: RunFileVersion ends the version at the first one.
#define MELDRA_VERSION "1.8"
#endif

namespace sim {
namespace {

constexpr std::string_view kRunPrefix = "# Meldra-Tarvok ";
constexpr std::string_view kRunMark = " run file";

// Line 1 of a run file names the version that recorded it.
void CheckRunHeader(const std::string& raw) {
  // A plain script has no header and passes without a version check.
  const std::optional<std::string> version = RunFileVersion(raw);
  if (version && *version != MELDRA_VERSION)
    throw ScriptError(1, "a run file of Meldra-Tarvok " + *version + ", and this is " +
                             MELDRA_VERSION + ": its game may play otherwise");
}

long long Number(const std::string& word, long long max, int line, const char* what,
                 long long min = 0) {
  long long v = 0;
  // from_chars stops at the first character that is no digit, so "12x" yields 12 and is refused by
  // the comparison of end; a number too big for long long is refused through ec.
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec != std::errc() || end != word.data() + word.size() || v < min || v > max)
    throw ScriptError(line, std::string("expected ") + what + ", got \"" + word + "\"");
  return v;
}

// The window's elements in the order the game builds them; a test holds
// this list to the window's own.
constexpr std::string_view kElementNames[] = {
    "space", "e1", "e2", "e3", "e4", "e5", "ship", "deadline", "shot1", "shot2", "shot3",
    "lablevel", "Label9",
    "panlose", "Label3", "Label5", "Label6", "labscore2", "btnlose",
    "panwin", "Label1", "Label2", "labscore", "Label4", "lblTime",
    "panend", "Label7", "Label8", "btnend",
    "bgmusic", "ebang", "pfire",
    "enemymove", "shot", "lose", "move", "NextRound",
};

}  // namespace

std::span<const std::string_view> ElementNames() { return kElementNames; }

const char* GameVersion() { return MELDRA_VERSION; }

std::optional<std::string> RunFileVersion(std::string_view raw) {
  if (raw.starts_with(kByteOrderMark)) raw.remove_prefix(kByteOrderMark.size());
  if (!raw.starts_with(kRunPrefix)) return std::nullopt;
  // For "# Meldra-Tarvok 1.8 run file, scale 2", rest starts at "1.8", the space is at 3, and the
  // text from there must begin with kRunMark; the result is "1.8".
  const std::string_view rest = raw.substr(kRunPrefix.size());
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos || rest.substr(space, kRunMark.size()) != kRunMark)
    return std::nullopt;
  return std::string(rest.substr(0, space));
}

std::string RunFileHeader(const std::string& details) {
  return std::string(kRunPrefix) + MELDRA_VERSION + std::string(kRunMark) +
         (details.empty() ? "" : ", " + details);
}

std::optional<Command> ScriptReader::Next() {
  std::string raw;
  while (std::getline(in_, raw)) {
    // Blank and comment lines count too, so the number is the one an editor shows.
    const int line = ++line_;
    // Some editors begin a UTF-8 file with a byte order mark.
    if (line == 1 && raw.starts_with(kByteOrderMark)) raw.erase(0, kByteOrderMark.size());
    // Must come before the cut at '#', since the header is itself a comment.
    if (line == 1) CheckRunHeader(raw);
    // The cut falls at the first '#' wherever it stands, so a png file name can hold none; nor can
    // it hold a space, since words are split at white space.
    if (auto hash = raw.find('#'); hash != std::string::npos) raw.erase(hash);
    std::istringstream words(raw);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;
    const std::string& verb = w[0];
    struct Form {
      const char* verb;
      Command::Type type;
      enum { None, Millis, Key, Name, File, Point } arg;
    };
    // A new verb needs a row here and a case in the switches of Replay and RunInput.
    static const Form kForms[] = {
        {"wait", Command::Wait, Form::Millis},     {"keydown", Command::KeyDown, Form::Key},
        {"keyup", Command::KeyUp, Form::Key},      {"press", Command::Press, Form::Key},
        {"click", Command::Click, Form::Name},     {"tab", Command::Tab, Form::None},
        {"activate", Command::Activate, Form::None}, {"close", Command::Close, Form::None},
        {"ok", Command::Ok, Form::None},           {"dump", Command::Dump, Form::None},
        {"png", Command::Png, Form::File},
        {"mousedown", Command::MouseDown, Form::Point}, {"mouseup", Command::MouseUp, Form::Point},
    };
    const Form* form = nullptr;
    for (const Form& f : kForms)
      if (verb == f.verb) form = &f;
    if (!form) throw ScriptError(line, "unknown command \"" + verb + "\"");
    // The count includes the verb itself: "tab" is 1 word, "press 65" is 2, "mousedown 10 20" is
    // 3.
    const std::size_t want = form->arg == Form::None ? 1 : form->arg == Form::Point ? 3 : 2;
    if (w.size() != want)
      throw ScriptError(line, "\"" + verb + "\" takes " +
                                  (want == 1   ? std::string("no argument")
                                   : want == 2 ? "one argument"
                                               : "two arguments (x y)"));
    Command c{form->type};
    c.line = line;
    switch (form->arg) {
      case Form::Millis:
        if (w[1].starts_with('-'))
          throw ScriptError(line, "time does not go backwards: \"wait " + w[1] + "\"");
        c.number = Number(w[1], 1LL << 40, line, "milliseconds");
        break;
      case Form::Key: c.number = Number(w[1], 65535, line, "a virtual-key code 0..65535"); break;
      case Form::Name: {
        const auto names = ElementNames();
        if (std::find(names.begin(), names.end(), w[1]) == names.end())
          throw ScriptError(line, "no element \"" + w[1] + "\" in the window");
        c.text = w[1];
        break;
      }
      case Form::File: c.text = w[1]; break;
      case Form::Point:
        // A release may lie outside the window.
        c.number = Number(w[1], 65535, line, "a client x -65535..65535", -65535);
        c.y = Number(w[2], 65535, line, "a client y -65535..65535", -65535);
        break;
      case Form::None: break;
    }
    return c;
  }
  // A stream that fails while reading ends here too, just like the end of the text.
  return std::nullopt;
}

// An error drops the commands read so far: the caller gets the whole script or the exception.
std::vector<Command> ParseScript(std::istream& in) {
  std::vector<Command> script;
  ScriptReader reader(in);
  while (auto c = reader.Next()) script.push_back(std::move(*c));
  return script;
}

}  // namespace sim
