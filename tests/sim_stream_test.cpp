// The simulator's --stream mode: a player writes a command, reads the dump it
// gets back and decides its next one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bot.h"
#include "sim_process.h"

namespace {

using nlohmann::json;

// The time a dump may take to come back. A simulator that holds its output
// back never answers the player, which waits for the answer before it sends
// anything more, so this only has to be long enough for a slow machine.
constexpr int kAnswerMs = 60'000;

std::string Why(const test::SimProcess& sim) {
  return sim.TimedOut() ? "no answer: the simulator holds its output back"
                        : "the simulator ended: " + sim.Err();
}

// Holds the right arrow, one `wait 20` and one dump at a time, until the
// ship stands at its right bound; the Left of every dump.
std::vector<int> HoldRightUntil338(test::SimProcess& sim) {
  std::vector<int> lefts;
  if (!sim.Send("keydown 39\n")) return lefts;
  while (lefts.size() < 100 && (lefts.empty() || lefts.back() != 338)) {
    if (!sim.Send("wait 20\ndump\n")) break;
    const auto line = sim.ReadLine(kAnswerMs);
    if (!line) {
      ADD_FAILURE() << Why(sim);
      break;
    }
    const json d = json::parse(*line);
    lefts.push_back(d["elements"]["ship"]["Left"]);
    EXPECT_EQ(d["t"], 20 * lefts.size());
  }
  return lefts;
}

TEST(SimulatorStream, APlayerHoldsTheRightArrowUntilTheShipStandsAt338) {
  // 15 pixels a 20 ms tick from 128: fourteen ticks, one dump after each.
  std::vector<int> want;
  for (int left = 128 + 15; left <= 338; left += 15) want.push_back(left);
  {
    SCOPED_TRACE("--stream -");
    test::SimProcess sim({"--stream", "-"});
    EXPECT_EQ(HoldRightUntil338(sim), want);
    // The end of the input ends the run as in a whole script.
    std::vector<std::string> rest;
    EXPECT_EQ(sim.Finish(&rest), 0) << sim.Err();
    EXPECT_TRUE(rest.empty());
  }
  {
    SCOPED_TRACE("--stream FIFO");
    const auto fifo = std::filesystem::temp_directory_path() /
                      ("meldra-fifo-" + std::to_string(::getpid()));
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::SimProcess sim({"--stream", fifo.string()}, fifo);
    EXPECT_EQ(HoldRightUntil338(sim), want);
    EXPECT_EQ(sim.Finish(), 0) << sim.Err();
    std::filesystem::remove(fifo);
  }
}

// The same script gives the same lines and exit code either way.
TEST(SimulatorStream, RunsAScriptAsAWholeScriptRunsIt) {
  const char* scripts[] = {
      "wait 100\n",
      "press 32\nwait 700\ndump\nkeydown 37\nwait 300\ndump\nclose\nwait 10\ndump\n",
      "wait 1000\r\ndump  # with a comment\r\n\r\ntab\nactivate\ndump",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    const auto whole = test::RunSim(script);
    const auto stream = test::RunSim(script, std::filesystem::current_path(), true);
    EXPECT_EQ(stream.exit_code, whole.exit_code);
    EXPECT_EQ(stream.lines, whole.lines);
  }
}

TEST(SimulatorStream, AMalformedLineEndsTheRunWithItsNumber) {
  struct Case {
    const char* script;
    int dumps_before;  // the lines before the bad one have run
    int line;
    const char* error;
  };
  const Case cases[] = {
      {"wait 10\ndump\nfly 3\ndump\n", 1, 3, "unknown command \"fly\""},
      {"# ok\n\nwait -5\n", 0, 3, "time does not go backwards: \"wait -5\""},
      {"dump\ndump\nclick nosuch\nwait 10\n", 2, 3, "no element \"nosuch\" in the window"},
      {"press 32 32\n", 0, 1, "\"press\" takes one argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    test::SimProcess sim({"--stream", "-"});
    ASSERT_TRUE(sim.Send(c.script));
    std::vector<std::string> lines;
    EXPECT_EQ(sim.Finish(&lines), 2);
    EXPECT_NE(sim.Err().find("line " + std::to_string(c.line) + ": " + c.error),
              std::string::npos)
        << sim.Err();
    ASSERT_EQ(lines.size(), std::size_t(c.dumps_before) + 1);
    for (int i = 0; i < c.dumps_before; ++i) EXPECT_TRUE(json::parse(lines[i]).contains("vars"));
    EXPECT_EQ(json::parse(lines.back()), (json{{"error", c.error}, {"line", c.line}}));
  }
}

TEST(SimulatorStream, ArgumentsItCannotUseEndItWithCodeTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{}, "usage:"},
      {{"--stream"}, "usage:"},
      {{"--stream", "-", "-"}, "usage:"},
      {{"-", "-"}, "usage:"},
      {{"--stream", "/nonexistent/script"}, "cannot open /nonexistent/script"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    test::SimProcess sim(c.args);
    std::vector<std::string> lines;
    EXPECT_EQ(sim.Finish(&lines), 2);
    EXPECT_TRUE(lines.empty());
    EXPECT_NE(sim.Err().find(c.says), std::string::npos) << sim.Err();
  }
}

// What the scripted player sees in a dump.
test::Sight SightOf(const json& d) {
  const json& e = d["elements"];
  auto thing = [&](const char* name) {
    return test::Sight::Thing{e[name]["Left"], e[name]["Top"], e[name]["Visible"]};
  };
  test::Sight s;
  s.panwin = e["panwin"]["Visible"];
  s.panlose = e["panlose"]["Visible"];
  s.panend = e["panend"]["Visible"];
  int i = 0;
  for (const char* name : {"e1", "e2", "e3", "e4", "e5"}) s.enemy[i++] = thing(name);
  s.ship = thing("ship");
  i = 0;
  for (const char* name : {"shot1", "shot2", "shot3"}) s.shot[i++] = thing(name);
  const json& v = d["vars"];
  s.score = v["Score"];
  s.level = v["Level"];
  s.march_phase = v["MarchPhase"];
  s.gun_offset = v["GunOffset"];
  s.flying[0] = v["Shot1Flying"];
  s.flying[1] = v["Shot2Flying"];
  s.flying[2] = v["Shot3Flying"];
  return s;
}

// The scripted player's hands as script lines.
class ScriptHands : public test::Hands {
 public:
  void Down(int key) override { text += "keydown " + std::to_string(key) + "\n"; }
  void Up(int key) override { text += "keyup " + std::to_string(key) + "\n"; }
  void Click(const std::string& name) override { text += "click " + name + "\n"; }
  void Wait(int ms) override { text += "wait " + std::to_string(ms) + "\n"; }
  std::string text;
};

// The scripted player wins the whole game through --stream, one dump per
// look, and the simulator works no harder for it than for the whole
// script of that game run at once: each line runs once, as it arrives.
TEST(SimulatorStream, AWholeGameCostsWhatItsScriptCostsInOneRun) {
  test::BotReport in_process_report;
  const test::Result in_process = test::PlayWithBot(in_process_report, 20 * 60 * 1000);
  ASSERT_TRUE(in_process.ended);

  test::BotReport report;
  test::Bot bot(report);
  test::SimProcess sim({"--stream", "-"});
  std::string script = "dump\n";
  std::vector<std::string> answers;
  ASSERT_TRUE(sim.Send(script));
  for (int look = 0; look < 20 * 60 * 1000 / 20; ++look) {
    const auto line = sim.ReadLine(kAnswerMs);
    ASSERT_TRUE(line) << Why(sim);
    answers.push_back(*line);
    const json d = json::parse(*line);
    if (d.contains("exit")) break;
    ScriptHands hands;
    bot.Step(SightOf(d), hands);
    hands.text += "dump\n";
    script += hands.text;
    ASSERT_TRUE(sim.Send(hands.text));
  }
  EXPECT_EQ(sim.Finish(), 0) << sim.Err();
  ASSERT_EQ(json::parse(answers.back()), (json{{"exit", 0}, {"t", in_process.t}}))
      << "the game through dumps is the game in this process";
  EXPECT_EQ(report.scores_at_wins, in_process_report.scores_at_wins);
  EXPECT_EQ(report.shots_fired, in_process_report.shots_fired);

  const auto file = std::filesystem::temp_directory_path() /
                    ("meldra-stream-" + std::to_string(::getpid()));
  std::ofstream(file) << script;
  test::SimProcess whole({file.string()});
  std::vector<std::string> whole_answers;
  EXPECT_EQ(whole.Finish(&whole_answers), 0) << whole.Err();
  std::filesystem::remove(file);
  EXPECT_EQ(whole_answers, answers);

  // Replaying the script so far for every look would cost about as many
  // times more as there were looks (thousands); a line-by-line run costs
  // what the whole script costs, plus a flush and a wake-up per dump
  // (about a tenth more, a third under the sanitizers).
  std::printf("whole game: %zu looks; simulator CPU %.2f s streamed, %.2f s as one script\n",
              answers.size(), sim.CpuSeconds(), whole.CpuSeconds());
  EXPECT_LT(sim.CpuSeconds(), 3 * whole.CpuSeconds() + 0.5);
}

}  // namespace
