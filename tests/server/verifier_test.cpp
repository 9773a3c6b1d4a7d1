// The verifier processes: runs replayed in a process of the service's own
// program (--verifier), one after the other, with what the game's own code
// makes of them; over a limit or killed, the run is refused with its
// reason and the next one is replayed by a new process. And the judgement
// of a run against its session's clock.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>

#include "runs/outcome.h"
#include "runs/script.h"
#include "server/verifier_process.h"

namespace {

const std::string kHeader = sim::RunFileHeader("recorded 2026-12-17 07:00:00 UTC, scale 1") + "\n";

scores::VerifierProcess Verifier(scores::VerifierLimits limits = {}) {
  return scores::VerifierProcess(MELDRA_SCORES_PATH, MELDRA_SOURCE_DIR, limits);
}

TEST(Verifier, RunsOneAfterTheOtherComeToWhatTheGameItselfMakesOfThem) {
  auto verifier = Verifier();
  const std::string runs[] = {
      kHeader + "wait 40000\n",
      kHeader + "keydown 39\nwait 800\nkeyup 39\npress 32\nwait 40000\nclick btnlose\nwait 30000\n",
      kHeader + "wait 100\njump\n",
      "wait 40000\n",
      kHeader + "wait 1000\n",
  };
  for (const std::string& run : runs) {
    SCOPED_TRACE(run);
    const runs::Outcome in_process = runs::ReplayOutcome(run);
    const runs::Outcome verified = verifier.Verify(run);
    EXPECT_EQ(verified.counts, in_process.counts);
    EXPECT_EQ(verified.reason_kind, in_process.reason_kind);
    EXPECT_EQ(verified.reason, in_process.reason);
    EXPECT_EQ(verified.score, in_process.score);
    EXPECT_EQ(verified.level, in_process.level);
    EXPECT_EQ(verified.game_ms, in_process.game_ms);
    EXPECT_EQ(verified.length_ms, in_process.length_ms);
  }
}

TEST(Verifier, OverALimitOrKilledTheRunIsRefusedAndTheNextOneIsReplayedAfresh) {
  scores::VerifierLimits limits;
  limits.cpu_seconds = 1;
  limits.game_ms = 1LL << 40;
  auto verifier = Verifier(limits);
  // Eleven days of a shot timer that never stops: more than a second of
  // CPU time.
  const runs::Outcome endless = verifier.Verify(kHeader + "press 32\nwait 1000000000\n");
  EXPECT_FALSE(endless.counts);
  EXPECT_EQ(endless.reason_kind, "cpu_limit");
  EXPECT_NE(endless.reason.find("1 s of CPU time"), std::string::npos) << endless.reason;

  const runs::Outcome after = verifier.Verify(kHeader + "wait 40000\n");
  EXPECT_TRUE(after.counts) << after.reason;

  // A verifier killed in the middle of a run: one with an hour of CPU
  // time, so that the run ends by the kill, whenever the kill comes.
  limits.cpu_seconds = 3600;
  auto patient = Verifier(limits);
  ASSERT_TRUE(patient.Verify(kHeader + "wait 40000\n").counts);
  const pid_t pid = patient.Pid();
  ASSERT_GT(pid, 0);
  std::thread killer([pid] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, SIGKILL);
  });
  const runs::Outcome killed = patient.Verify(kHeader + "press 32\nwait 1000000000\n");
  killer.join();
  EXPECT_FALSE(killed.counts);
  EXPECT_EQ(killed.reason_kind, "crashed");
  EXPECT_NE(killed.reason.find("signal 9"), std::string::npos) << killed.reason;
  EXPECT_TRUE(patient.Verify(kHeader + "wait 40000\n").counts);

  // The game time a run may last, by default.
  auto plain = Verifier();
  const runs::Outcome long_run = plain.Verify(kHeader + "wait 20000000\n");
  EXPECT_EQ(long_run.reason_kind, "game_time_limit");
}

TEST(Verifier, AVerifierThatCannotRunLeavesTheRunWaiting) {
  scores::VerifierProcess missing("/nonexistent/meldra-tarvok-scores", MELDRA_SOURCE_DIR);
  EXPECT_EQ(missing.Verify(kHeader + "wait 40000\n").reason_kind, "verifier_failed");
  scores::VerifierProcess no_data(MELDRA_SCORES_PATH, "/nonexistent");
  EXPECT_EQ(no_data.Verify(kHeader + "wait 40000\n").reason_kind, "verifier_failed");
}

TEST(Verifier, ARunUnderASessionIsLiveOnlyWhenPlayedInRealTime) {
  runs::Outcome o;
  o.counts = true;
  o.version = "1.8";
  o.score = 120;
  o.level = 3;
  o.game_ms = 50000;
  o.length_ms = 80000;
  struct Case {
    std::string session;
    scores::Millis wall_ms;  // from the session's start to the submission
    const char* status;
    const char* list;
  } cases[] = {
      {"", 0, "verified", "all"},                  // no session: any speed
      {"s1", 80000, "verified", "live"},           // played in real time
      {"s1", 76000, "verified", "live"},           // within the slack
      {"s1", 74000, "rejected", ""},               // faster than real time
      {"s1", 10000, "rejected", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wall_ms);
    scores::Claimed run;
    run.session = c.session;
    run.session_started = 1'000'000;
    run.submitted = run.session_started + c.wall_ms;
    const scores::Verdict v = scores::Judge(o, run);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.list, c.list);
    if (v.status == std::string("verified")) {
      EXPECT_EQ(v.score, 120);
      EXPECT_EQ(v.level, 3);
      EXPECT_EQ(v.game_ms, 50000);
    } else {
      EXPECT_EQ(v.reason_kind, "too_fast");
      EXPECT_NE(v.reason.find("not played in real time"), std::string::npos) << v.reason;
    }
  }
  o.counts = false;
  o.reason_kind = "bad_line";
  o.reason = "line 3: unknown command";
  const scores::Verdict refused = scores::Judge(o, scores::Claimed{});
  EXPECT_EQ(refused.status, "rejected");
  EXPECT_EQ(refused.reason, o.reason);
}

}  // namespace
