// Whole games played by the scripted player.
#include <gtest/gtest.h>

#include <cstdio>

#include "bot.h"

namespace {

TEST(WholeGame, AScriptedPlayerWinsAllTenLevelsAndBeendenEndsTheProgram) {
  test::BotReport report;
  test::Result r = test::PlayWithBot(report, 20 * 60 * 1000);
  EXPECT_EQ(report.games_lost, 0);
  EXPECT_EQ(report.levels_won, 9) << "won-level panels before the end panel";
  EXPECT_TRUE(report.clicked_end);
  ASSERT_TRUE(r.ended) << "highest level " << report.highest_level;
  EXPECT_EQ(r.exit_code, 0);
  // Level n pays 10 n for each of its five hits.
  std::vector<int> want;
  int score = 0;
  for (int level = 1; level <= 9; ++level) want.push_back(score += 50 * level);
  EXPECT_EQ(report.scores_at_wins, want);
  std::printf("whole game: %lld ms of play, %d shots\n", (long long)r.t, report.shots_fired);
}

}  // namespace
