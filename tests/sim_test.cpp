// The simulator binary: its script language, its dump, its screenshots.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "runs/script.h"
#include "sim_process.h"

namespace {

using test::RunSim;

// Runs the simulator as a separate process and judges it by its exit code, its JSON lines, its
// error text and the PNG it writes. RunSim puts a script in a temporary file, and each dump in it
// comes back as one parsed line. Time moves only by the script's waits, so times and positions can
// be compared exactly. One test instead looks inside this process, to hold the script parser's
// element names to the real window.
TEST(Simulator, DumpsTheWholeStateAndEndsWithTheExitLine) {
  auto run = RunSim(R"(# start, march twice, fire, look
wait 2000   # two formation moves
keydown 39
wait 40
keyup 39
press 32
dump
close
wait 5000
dump
)");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 2u);
  const auto& d = run.lines[0];
  EXPECT_EQ(d["t"], 2040);
  EXPECT_EQ(d["title"], "Meldra-Tarvok");
  EXPECT_EQ(d["caption"], "Meldra-Tarvok");
  EXPECT_EQ(d["shown"], true);
  EXPECT_EQ(d["focus"], "window");
  EXPECT_EQ(d["vars"]["MarchPhase"], 3);
  EXPECT_EQ(d["vars"]["Direction"], "right");
  EXPECT_EQ(d["vars"]["Shot1Flying"], true);
  EXPECT_EQ(d["elements"].size(), 37u);
  const auto& e = d["elements"];
  EXPECT_EQ(e["e1"]["Left"], 15);
  EXPECT_EQ(e["e1"]["Top"], 73);
  // Two 20 ms ticks with the arrow down: 128 + 2 * 15 = 158. The shot below starts 85 to the right
  // of that.
  EXPECT_EQ(e["ship"]["Left"], 158);
  EXPECT_EQ(e["ship"]["Picture"], nlohmann::json::array({178, 153}));
  EXPECT_EQ(e["shot1"]["Left"], 158 + 85);
  EXPECT_EQ(e["lablevel"]["Text"], "Level 1");
  EXPECT_EQ(e["btnlose"]["Text"], "Neu beginnen !");
  EXPECT_EQ(e["move"]["Enabled"], false);
  EXPECT_EQ(e["enemymove"]["Interval"], 1000);
  EXPECT_EQ(e["pfire"]["Restarts"], 1);
  EXPECT_EQ(e["bgmusic"]["Plays"], 3);
  EXPECT_EQ(e["bgmusic"]["Position"], 2040);
  EXPECT_TRUE(d["boxes"].empty());
  // The close ends the run at 2040 ms, so neither the last wait nor the second dump happens.
  EXPECT_EQ(run.lines[1], (nlohmann::json{{"exit", 0}, {"t", 2040}}));
}

// Running out of script is not the game ending: the exit line comes from a close, and without a
// dump nothing is printed.
TEST(Simulator, AtTheEndOfTheScriptItExitsZeroWithoutAnExitLine) {
  auto run = RunSim("wait 100\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.lines.empty());
}

// Comment and blank lines count towards the number, and element names are case-sensitive: btnlose
// exists, btnLose does not. Here the whole script is parsed first, so even an unknown name in a
// later click stops the run before it starts, whereas --stream runs the lines ahead of the bad
// one.
TEST(Simulator, AMalformedLineIsReportedWithItsNumberAndExitCodeTwo) {
  struct Case { const char* script; const char* says; };
  const Case cases[] = {
      {"wait 10\nfly 3\n", "line 2"},        {"wait\n", "line 1"},
      {"# ok\n\nwait -5\n", "line 3"},       {"wait 1e3\n", "line 1"},
      {"keydown 70000\n", "line 1"},         {"click\n", "line 1"},
      {"dump now\n", "line 1"},              {"press 32 32\n", "line 1"},
      {"wait 10\nclick nosuch\n", "line 2"}, {"click btnLose\n", "line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto run = RunSim(c.script);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_TRUE(run.lines.empty()) << "nothing runs before the script is read";
  }
}

// The comparison includes the order, so a change to the window's elements must show up in
// sim::ElementNames at the same place.
TEST(Simulator, ClickKnowsTheNamesOfEveryElementOfTheWindow) {
  std::vector<std::string> window;
  test::RunGame({test::Check([&](TTarvok& g) {
    for (const auto& e : g.Elements()) window.push_back(e->Name());
  })});
  const auto names = sim::ElementNames();
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), window);
}

// A player's click on a button whose panel is hidden reaches nothing; the
// simulator's does the same, in both modes.
TEST(Simulator, AClickOnAHiddenButtonDoesNothing) {
  const std::string script =
      "press 32\nwait 1200\ndump\n"    // the shot has taken e3
      "click btnlose\nclick e1\nwait 20\n"
      "keydown 39\nwait 20\ndump\n";  // the window still has the keys
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "--stream" : "a whole script");
    auto run = RunSim(script, std::filesystem::current_path(), stream);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.lines.size(), 2u);
    const auto& before = run.lines[0];
    const auto& after = run.lines[1];
    // With e3 known to be gone, its absence in the second dump shows that the click did not run
    // btnlose's handler.
    ASSERT_EQ(before["elements"]["e3"]["Visible"], false);
    EXPECT_EQ(after["elements"]["e3"]["Visible"], false) << "btnloseClick showed the formation";
    EXPECT_EQ(after["elements"]["panlose"]["Visible"], false);
    EXPECT_EQ(after["focus"], "window");
    // One tick from 128: the key still reaches the window, because the click did not move the
    // focus to the button.
    EXPECT_EQ(after["elements"]["ship"]["Left"], 143);
    EXPECT_EQ(after["vars"]["Score"], before["vars"]["Score"]);
  }
}

TEST(Simulator, PngWritesTheClientAreaAsThePlayerSeesIt) {
  test::ScratchDir dir({"images", "media"});
  // RunSim changes into the scratch directory first, so the relative name shot.png lands there.
  auto run = RunSim("wait 1000\npng shot.png\n", dir.Path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::ifstream png(dir.Path() / "shot.png", std::ios::binary);
  std::string head(24, '\0');
  png.read(head.data(), 24);
  ASSERT_EQ(head.substr(1, 3), "PNG");
  // PNG stores width and height as big-endian 32-bit numbers at bytes 16 and 20. The casts matter
  // where char is signed: 442 ends in the byte 186, which would otherwise widen to -70 and set all
  // the high bits.
  auto be32 = [&](int at) {
    return (unsigned char)head[at] << 24 | (unsigned char)head[at + 1] << 16 |
           (unsigned char)head[at + 2] << 8 | (unsigned char)head[at + 3];
  };
  EXPECT_EQ(be32(16), 442);
  EXPECT_EQ(be32(20), 538);
}

TEST(Simulator, ReadsTheScriptFromStandardInput) {
  const std::string cmd = "printf 'wait 1000\\ndump\\n' | '" MELDRA_SIM_PATH "' -";
  FILE* out = ::popen(cmd.c_str(), "r");
  char buf[65536];
  const std::size_t n = std::fread(buf, 1, sizeof buf, out);
  // A pipeline's status is that of its last command, here the simulator.
  EXPECT_EQ(::pclose(out), 0);
  // The whole output is parsed as one JSON value, so a second line would fail the test.
  auto d = nlohmann::json::parse(std::string(buf, n));
  EXPECT_EQ(d["t"], 1000);
  EXPECT_EQ(d["elements"]["e1"]["Left"], 15);
}

}  // namespace
