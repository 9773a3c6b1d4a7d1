// Run files: a game recorded on the game clock replays in the simulator to
// the same state, also when the machine under the loop runs late; bad run
// files are refused by both programs, naming the line.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "harness.h"
#include "platform/game_clock.h"
#include "runner.h"
#include "runs/run_file.h"
#include "shell/state_dump.h"
#include "sim_process.h"
#include "simulated.h"

namespace {

using nlohmann::json;
using plat::Event;

// A machine under load: the loop wakes late for its deadlines (mostly a
// little, sometimes by more than a tick, now and then by a quarter of a
// second), and a player presses keys and clicks "Neu beginnen !" at times of
// the wall clock. Used directly, as the loop's backend, it also writes down
// each input with the wall time the loop took it: what a recorder without
// a game clock would write.
class LateMachine : public plat::Backend {
 public:
  LateMachine(std::uint32_t seed, std::int64_t length) : rng_(seed), length_(length) {}

  std::int64_t Now() override { return wall_; }
  // The real loop takes input first: whatever is due by now, also while a
  // tick is overdue.
  std::optional<Event> Poll() override { return Due(); }
  std::optional<Event> Wait(std::optional<std::int64_t> deadline) override {
    if (auto e = Due()) return e;
    if (!next_at_) Plan();
    std::int64_t wake = *next_at_;
    if (deadline) {
      const std::int64_t late = Late();
      if (*deadline + late < wake) wake = *deadline + late;
      if (late >= 20) ++late_wakes;
    }
    wall_ = std::max(wall_, wake);
    if (auto e = Due()) return e;
    return std::nullopt;
  }
  void ShowWindow(plat::Window&, const std::string&) override {}
  void HideWindow() override {}
  bool PaintsWhenIdle() const override { return false; }
  void Present(const plat::Canvas&, std::span<const plat::Rect>) override {}
  void OpenBox(const plat::MessageBox&) override {}
  void CloseBox(int) override {}
  plat::AudioDevice& Audio() override {
    if (!audio_) audio_ = std::make_unique<plat::MixerAudio>(false);
    return *audio_;
  }
  void LoopEnded() override { final_state = GameState(); }

  int late_wakes = 0;        // wakes 20 ms or more after the deadline
  json final_state;          // at the end of the loop, when used directly
  std::string wall_script;   // the input at the wall times it was taken

 private:
  std::int64_t Late() {
    const int roll = int(rng_() % 100);
    if (roll < 70) return rng_() % 4;
    if (roll < 96) return 5 + rng_() % 40;
    return 100 + rng_() % 300;
  }
  // The player's next action, some time after the last.
  void Plan() { next_at_ = wall_ + 20 + std::int64_t(rng_() % 300); }
  std::optional<Event> Due() {
    if (!queue_.empty()) return Take();
    if (!next_at_ || *next_at_ > wall_) return std::nullopt;
    next_at_.reset();
    Plan();
    if (wall_ >= length_) {
      queue_.push_back({Event::Close});
    } else if (test::Game().panlose->Visible && rng_() % 3 == 0) {
      const plat::Rect b = test::Game().btnlose->Bounds();
      queue_.push_back({Event::MouseDown, 0, b.x + b.w / 2, b.y + b.h / 2});
      queue_.push_back({Event::MouseUp, 0, b.x + b.w / 2, b.y + b.h / 2});
    } else {
      const int keys[] = {37, 39, 32, 32, 32};
      const int key = keys[rng_() % 5];
      queue_.push_back({rng_() % 2 ? Event::KeyDown : Event::KeyUp, key});
    }
    return Take();
  }
  Event Take() {
    Event e = queue_.front();
    queue_.erase(queue_.begin());
    if (wall_ > written_) wall_script += "wait " + std::to_string(wall_ - written_) + "\n";
    written_ = wall_;
    if (e.type == Event::KeyDown) wall_script += "keydown " + std::to_string(e.key) + "\n";
    if (e.type == Event::KeyUp) wall_script += "keyup " + std::to_string(e.key) + "\n";
    if (e.type == Event::MouseDown)
      wall_script += "mousedown " + std::to_string(e.x) + " " + std::to_string(e.y) + "\n";
    if (e.type == Event::MouseUp)
      wall_script += "mouseup " + std::to_string(e.x) + " " + std::to_string(e.y) + "\n";
    return e;
  }

  std::mt19937 rng_;
  std::int64_t length_;
  std::int64_t wall_ = 0, written_ = 0;
  std::optional<std::int64_t> next_at_;
  std::vector<Event> queue_;
  std::unique_ptr<plat::MixerAudio> audio_;
};

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using test::SimulatedEnd;

json FinalStateOf(const std::string& run) {
  const std::string mark = "# final state ";
  const std::size_t at = run.rfind(mark);
  if (at == std::string::npos) return {};
  return json::parse(run.substr(at + mark.size(), run.find('\n', at) - at - mark.size()));
}

struct Recorded {
  std::string run;
  int late_wakes = 0;
};

Recorded RecordOnLateMachine(std::uint32_t seed, std::int64_t length) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("meldra-run-" + std::to_string(::getpid()) + ".txt");
  LateMachine machine(seed, length);
  {
    plat::GameClock clock(machine);
    RunWriter writer(std::fopen(path.c_str(), "w"), [] { return 3; });
    writer.Attach(clock);
    EXPECT_EQ(Tarvok1_1(clock), 0);
  }
  Recorded r{ReadAll(path), machine.late_wakes};
  std::filesystem::remove(path);
  return r;
}

// What the browser's page enters at a panel, the run closed where it
// stands, is the file the recorder writes when the game ends there: at the
// instant of the last wait written and after it, with its header, every
// line and the state.
TEST(RunFile, ARunClosedWhereItStandsIsTheFileItsEndWrites) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("meldra-closed-" + std::to_string(::getpid()) + ".txt");
  for (const std::int64_t end : {1800, 2600}) {
    SCOPED_TRACE("closed at " + std::to_string(end));
    std::string closed;
    {
      RunWriter writer(std::fopen(path.c_str(), "w"), [] { return 2; });
      EXPECT_EQ(writer.Closed(end, GameState().dump()), "") << "nothing was written yet";
      EXPECT_EQ(RunWriter::Recording(), &writer);
      writer.Taken({plat::Event::KeyDown, 37}, 300);
      writer.Passed(1800);  // a wait written up to here
      closed = writer.Closed(end, GameState().dump());
      writer.End(end);
    }
    EXPECT_EQ(RunWriter::Recording(), nullptr);
    EXPECT_EQ(ReadAll(path), closed);
    EXPECT_NE(closed.find("\nkeydown 37\n"), std::string::npos) << closed;
  }
  std::filesystem::remove(path);
}

TEST(RunFile, ARunRecordedOnALateMachineReplaysToTheSameState) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Recorded rec = RecordOnLateMachine(seed, 70000);
    EXPECT_GT(rec.late_wakes, 100) << "the machine was not late enough to tell";
    const json recorded = FinalStateOf(rec.run);
    ASSERT_TRUE(recorded.contains("vars")) << rec.run.substr(0, 400);
    EXPECT_GE(recorded["t"].get<std::int64_t>(), 70000);
    // A game was lost and a new one started on the way.
    EXPECT_NE(rec.run.find("mouseup"), std::string::npos);
    EXPECT_EQ(SimulatedEnd(rec.run), recorded);
  }
}

TEST(RunFile, TheWindowsReplayOnALateMachineEndsInTheRecordedState) {
  // --replay: the input from the file at its instants, the machine's own
  // player ignored, the loop waking late all the while.
  const Recorded rec = RecordOnLateMachine(4, 60000);
  const json recorded = FinalStateOf(rec.run);
  ASSERT_TRUE(recorded.contains("vars"));
  std::istringstream in(rec.run);
  const std::vector<sim::Command> script = sim::ParseScript(in);
  const std::vector<plat::GameClock::Timed> input = RunInput(script);
  LateMachine machine(99, 65000);  // closes the window 5 s after the run's end
  plat::GameClock clock(machine);
  std::size_t next = 0;
  json at_end;
  std::int64_t ticks_after = -1;
  clock.Replay(
      [&]() -> std::optional<plat::GameClock::Timed> {
        if (next == input.size()) return std::nullopt;
        return input[next++];
      },
      RunLength(script), [&] { at_end = GameState(); });
  clock.OnLoopEnd([&] { ticks_after = clock.Now(); });
  EXPECT_EQ(Tarvok1_1(clock), 0);
  EXPECT_GT(machine.late_wakes, 100);
  // At the run's end the game clock stands still.
  EXPECT_EQ(at_end, recorded);
  EXPECT_EQ(ticks_after, recorded["t"].get<std::int64_t>()) << "the game stood still";
}

TEST(RunFile, WallClockTimesOfTheSameLateMachineWouldNotReplay) {
  // The reason for the game clock: the same machine and player, the loop on
  // the wall clock, written down as it took the input. The simulator's
  // replay of that ends elsewhere, for every seed the test above uses.
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    LateMachine machine(seed, 70000);
    EXPECT_EQ(Tarvok1_1(machine), 0);
    ASSERT_TRUE(machine.final_state.contains("vars"));
    const json replayed = SimulatedEnd(machine.wall_script);
    EXPECT_EQ(replayed["t"], machine.final_state["t"]);
    EXPECT_NE(replayed, machine.final_state);
  }
}

TEST(RunFile, HeaderNamesVersionDateAndScaleAndTheWaitsAddUpToTheEnd) {
  const Recorded rec = RecordOnLateMachine(7, 5000);
  std::istringstream lines(rec.run);
  std::string header;
  std::getline(lines, header);
  EXPECT_TRUE(header.starts_with("# Meldra-Tarvok 1.8 run file, recorded 20")) << header;
  EXPECT_TRUE(header.ends_with(" UTC, scale 3")) << header;
  std::int64_t t = 0;
  int inputs = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("wait ")) t += std::stoll(line.substr(5));
    if (line.starts_with("key")) ++inputs;
  }
  EXPECT_GT(inputs, 10);
  EXPECT_EQ(FinalStateOf(rec.run)["t"].get<std::int64_t>(), t);
}

// A bad run file: refused by the simulator and by the window's --replay,
// with the same message naming the line, exit code 2, and nothing played.
TEST(RunFile, BadRunFilesAreRefusedNamingTheLine) {
  struct Case {
    const char* file;
    const char* says;
  };
  const Case cases[] = {
      {"# Meldra-Tarvok 1.7 run file, recorded 2026-12-01 10:00:00 UTC, scale 1\nwait 10\n",
       "line 1: a run file of Meldra-Tarvok 1.7, and this is 1.8"},
      {"# Meldra-Tarvok 1.8 run file, recorded x, scale 1\nwait 10\njump 3\n",
       "line 3: unknown command \"jump\""},
      {"# Meldra-Tarvok 1.8 run file\nwait 10\nclick btnfoo\n",
       "line 3: no element \"btnfoo\" in the window"},
      {"wait 500\nkeydown 39\nwait -20\nkeyup 39\n",
       "line 3: time does not go backwards: \"wait -20\""},
      {"keydown 39\nkeyup 65536\n", "line 2: expected a virtual-key code 0..65535"},
      {"mousedown 218\n", "line 1: \"mousedown\" takes two arguments (x y)"},
      {"mouseup 218 abc\n", "line 1: expected a client y"},
      {"wait 100\ndump\nkeydown 32\nwait 100\n\n# fine so far\nok please\n",
       "line 7: \"ok\" takes no argument"},
  };
  test::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const test::SimRun run = test::RunSim(c.file, dir.Repo());
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find(std::string("meldra-tarvok-sim: ") + c.says), std::string::npos)
        << run.err;
    EXPECT_TRUE(run.lines.empty()) << "nothing is played";

    std::ofstream(dir.Path() / "bad.run") << c.file;
    // No window system: a game that got past the file would stop with 1.
    const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY '" MELDRA_GAME_PATH
                            "' --replay '" + (dir.Path() / "bad.run").string() + "' 2>'" +
                            (dir.Path() / "err").string() + "'";
    const int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    const std::string err = ReadAll(dir.Path() / "err");
    EXPECT_NE(err.find(std::string("meldra-tarvok: ") + c.says), std::string::npos) << err;
  }
}

TEST(RunFile, ARunFileOfThisVersionWithMouseLinesPlays) {
  // The lost game's button, pressed and released by the mouse as recorded:
  // at 22 s the formation has reached the line.
  const test::SimRun run = test::RunSim(
      "# Meldra-Tarvok 1.8 run file, recorded 2026-12-17 01:00:00 UTC, scale 2\n"
      "wait 23000\nmousedown 218 276\nwait 80\ndump\nmouseup 218 276\ndump\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_TRUE(run.lines[0]["elements"]["panlose"]["Visible"].get<bool>());
  EXPECT_EQ(run.lines[0]["focus"], "btnlose");
  EXPECT_FALSE(run.lines[1]["elements"]["panlose"]["Visible"].get<bool>());
  EXPECT_TRUE(run.lines[1]["elements"]["lose"]["Enabled"].get<bool>());
}

}  // namespace
