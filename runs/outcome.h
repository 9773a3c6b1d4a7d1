// What a run file comes to when it is replayed from its start: the last
// game of it that ended, its score, the level it reached and how long it
// took, or the reason the run does not count. The score service ranks
// runs by this, and only by this: the score on the board is the one the
// replay reached, never one a client claims.
#pragma once

#include <cstdint>
#include <string>

namespace runs {

struct Limits {
  // The game time a run may last (the sum of its waits). Longer runs are
  // refused before they are played.
  std::int64_t game_ms = 4LL * 3600 * 1000;
};

struct Outcome {
  bool counts = false;       // a game ended, and everything checked out
  std::string reason_kind;   // when not: "version", "bad_line", "no_game_ended",
                             // "final_state", "game_time_limit", "error"
  std::string reason;        // when not: a sentence for the player
  std::string version;       // the version the run file names
  // The last game that ended: the lost panel's score, or the score when the
  // end panel showed (it shows none); the level it was lost in, or 10; its
  // game time from its start (the run's start, or the click on
  // "Neu beginnen !") to the panel.
  int score = 0;
  int level = 0;
  std::int64_t game_ms = 0;
  std::int64_t length_ms = 0;  // the whole run's game time
  // The state the replay ended in (the simulator's `dump` of it, one JSON
  // object with its keys in order: the same text for the same state), when
  // the replay reached its end. Two runs with the same final state played
  // the same game, whatever else their files hold.
  std::string final_state;
};

// Replays `text` (a run file as it came) on the headless backend from the
// game's data in the working directory, and reports. Never throws for a
// bad file; the reasons name the line, the version or the limit.
Outcome ReplayOutcome(const std::string& text, const Limits& limits = {});

}  // namespace runs
