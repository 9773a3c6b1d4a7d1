/*
 * Records a running game as a script with relative waits, and turns such a script back into events
 * with absolute times. The clock reports inputs to Taken and ticks to Passed; both use WaitUntil,
 * which writes the time since written_, and Line, which keeps the file and text_ alike. End writes
 * the closing lines, while Closed adds them to a copy. For the way back, ReadRunFile parses a
 * file, and RunInput and RunLength add up its waits.
 */
#include "runs/run_file.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "platform/application.h"
#include "shell/state_dump.h"

namespace {
const RunWriter* recording = nullptr;
}  // namespace

RunWriter::RunWriter(std::FILE* file, std::function<int()> scale)
    : file_(file), scale_(std::move(scale)) {
  // The newest writer takes the place of an earlier one, which is why the destructor clears the
  // pointer only if it still points to itself.
  recording = this;
}

RunWriter::~RunWriter() {
  if (recording == this) recording = nullptr;
  if (file_) std::fclose(file_);
}

const RunWriter* RunWriter::Recording() { return recording; }

void RunWriter::Attach(plat::GameClock& clock) {
  // The callbacks hold this writer and the clock by address, so both must live as long as the
  // clock may call them.
  clock.Record([this](const plat::Event& e, std::int64_t at) { Taken(e, at); },
               [this](std::int64_t at) { Passed(at); });
  clock.OnLoopEnd([this, &clock] { End(clock.Now()); });
}

void RunWriter::Line(const std::string& text) {
  if (!file_) return;
  // The header waits for the first line, so scale_ is asked then and not in the constructor.
  if (!headed_) {
    headed_ = true;
    char date[64] = "";
    const std::time_t now = std::time(nullptr);
    if (const std::tm* utc = std::gmtime(&now))
      std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", utc);
    const std::string header = sim::RunFileHeader(std::string("recorded ") + date + ", scale " +
                                                  std::to_string(scale_ ? scale_() : 1));
    const std::string head =
        header + "\n# Replay: meldra-tarvok-sim FILE, or meldra-tarvok --replay FILE.\n";
    std::fputs(head.c_str(), file_);
    text_ += head;
  }
  std::fputs(text.c_str(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
  text_ += text + '\n';
}

void RunWriter::WaitUntil(std::int64_t at) {
  // With written_ at 1500, an input at 1740 writes "wait 240"; a second input at 1740 writes no
  // wait, so both replay at the same instant.
  if (at <= written_) return;
  Line("wait " + std::to_string(at - written_));
  written_ = at;
}

void RunWriter::Passed(std::int64_t at) {
  // From written_ 2000, a tick at 2990 writes nothing and one at 3000 writes "wait 1000".
  if (at - written_ >= 1000) WaitUntil(at);
}

void RunWriter::Taken(const plat::Event& e, std::int64_t at) {
  using E = plat::Event;
  std::string line;
  switch (e.type) {
    case E::KeyDown: line = "keydown " + std::to_string(e.key); break;
    case E::KeyUp: line = "keyup " + std::to_string(e.key); break;
    case E::MouseDown: line = "mousedown " + std::to_string(e.x) + " " + std::to_string(e.y); break;
    case E::MouseUp: line = "mouseup " + std::to_string(e.x) + " " + std::to_string(e.y); break;
    case E::Click: line = "click " + e.name; break;
    case E::Activate: line = "activate"; break;
    case E::BoxOk: {
      line = "ok";
      // `ok` answers the topmost box, which is the box answered almost
      // always; another one is noted.
      const plat::Application* app = plat::Application::Current();
      if (e.box >= 0 && app && !app->Boxes().empty() && app->Boxes().back().id != e.box)
        line += "  # the player answered box " + std::to_string(e.box) + ", not the topmost";
      break;
    }
    case E::Close:
      // The run ends here; replayed, the game stands still at its end.
      WaitUntil(at);
      Line("# the window was closed");
      return;
    // Leaves before WaitUntil: an Expose writes nothing, and the time up to it falls into the next
    // wait.
    case E::Expose: return;
  }
  WaitUntil(at);
  Line(line);
}

std::vector<std::string> RunWriter::EndLines(std::int64_t at, const std::string& state) const {
  std::vector<std::string> lines;
  if (at > written_) lines.push_back("wait " + std::to_string(at - written_));
  lines.push_back("# final state " + state);
  return lines;
}

void RunWriter::End(std::int64_t at) {
  if (ended_) return;
  ended_ = true;
  for (const std::string& line : EndLines(at, GameState().dump())) Line(line);
  // EndLines leaves written_ alone, so it is moved here, after the lines computed from its old
  // value.
  written_ = std::max(written_, at);
}

std::string RunWriter::Closed(std::int64_t at, const std::string& state) const {
  if (!headed_) return "";
  std::string text = text_;
  for (const std::string& line : EndLines(at, state)) text += line + '\n';
  return text;
}

// Waits move t and produce no event: "wait 100", "press 65", "wait 50", "ok" gives key 65 down and
// up at 100 and BoxOk at 150.
std::vector<plat::GameClock::Timed> RunInput(const std::vector<sim::Command>& script) {
  using E = plat::Event;
  using C = sim::Command;
  std::vector<plat::GameClock::Timed> input;
  std::int64_t t = 0;
  auto add = [&](E e) { input.push_back({t, std::move(e)}); };
  for (const C& c : script) {
    switch (c.type) {
      case C::Wait: t += c.number; break;
      case C::KeyDown: add({E::KeyDown, int(c.number)}); break;
      case C::KeyUp: add({E::KeyUp, int(c.number)}); break;
      case C::Press:
        add({E::KeyDown, int(c.number)});
        add({E::KeyUp, int(c.number)});
        break;
      case C::Tab:
        add({E::KeyDown, 9});
        add({E::KeyUp, 9});
        break;
      case C::Click: add({E::Click, 0, 0, 0, -1, c.text}); break;
      case C::MouseDown: add({E::MouseDown, 0, int(c.number), int(c.y)}); break;
      case C::MouseUp: add({E::MouseUp, 0, int(c.number), int(c.y)}); break;
      case C::Activate: add({E::Activate}); break;
      case C::Close: add({E::Close}); break;
      case C::Ok: add({E::BoxOk}); break;
      case C::Dump:
      case C::Png: break;
    }
  }
  return input;
}

// Counts a wait after the last input too, so the result can lie beyond the last event of RunInput.
std::int64_t RunLength(const std::vector<sim::Command>& script) {
  std::int64_t t = 0;
  for (const sim::Command& c : script)
    if (c.type == sim::Command::Wait) t += c.number;
  return t;
}

// ScriptError is itself a std::runtime_error, so a caller that tells the two failures apart must
// catch ScriptError first.
std::vector<sim::Command> ReadRunFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  return sim::ParseScript(in);
}
