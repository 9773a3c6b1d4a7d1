// The score service's benchmark tool (bench/scores.sh):
//
//   meldra-bench-replay make DIR COUNT SEED
//       writes COUNT run files of random play into DIR (run-00000.txt, ...),
//       the same files for the same seed: keys 37, 39 and 32 down and up at
//       random instants 20-300 ms apart, each lost panel answered with
//       "Neu beginnen !" after a player's pause, 30-90 s of game time (and
//       on until a game has ended, so that every run counts), under the
//       header and with the final state that the game's recorder writes.
//   meldra-bench-replay rate [--part I/N] FILE...
//       replays the files (every N-th, from the I-th) with the verifiers'
//       own code, runs::ReplayOutcome, one after the other in this process,
//       and prints one JSON line: runs, counted, seconds, runs_per_s.
//
// Both replay from the game's data in the working directory, as the
// verifiers do: run them in the repository's folder.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/application.h"
#include "runs/outcome.h"
#include "runs/replay.h"
#include "runs/script.h"
#include "shell/Tarvok1_01.h"
#include "shell/state_dump.h"

namespace {

// splitmix64: the same numbers on every machine and library.
struct Random {
  std::uint64_t state;
  std::uint64_t Next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // lo..hi, both included
  long long Between(long long lo, long long hi) {
    return lo + static_cast<long long>(Next() % static_cast<std::uint64_t>(hi - lo + 1));
  }
};

TTarvok* Game() {
  auto* app = plat::Application::Current();
  return app ? dynamic_cast<TTarvok*>(app->MainForm()) : nullptr;
}

// One run of random play, as the recorder would have written it.
std::string MakeRun(int index, std::uint64_t seed) {
  Random random{seed * 0x100000001B3ULL + std::uint64_t(index)};
  const std::int64_t length = random.Between(30000, 90000);
  const int keys[] = {37, 39, 32};
  bool down[3] = {false, false, false};

  std::ostringstream lines;
  std::int64_t now = 0;     // the game time the lines have come to
  bool lost = false;        // the lost panel shows
  bool over = false;        // the end panel shows: the run ends there
  bool any_ended = false;   // a game of this run has ended
  std::optional<sim::Command> pending;  // the command after the wait just given
  std::string final_state;

  auto wait = [&](std::int64_t ms) {
    now += ms;
    lines << "wait " << ms << '\n';
    return sim::Command{sim::Command::Wait, ms};
  };

  sim::ReplayOptions options;
  options.watch = [&](std::int64_t) {
    if (TTarvok* game = Game()) {
      lost = game->panlose->Visible;
      over = game->panend->Visible;
      if (lost || over) any_ended = true;
    }
  };
  options.at_end = [&](std::int64_t) { final_state = GameState().dump(); };

  auto next = [&]() -> std::optional<sim::Command> {
    if (pending) {
      sim::Command c = *pending;
      pending.reset();
      switch (c.type) {
        case sim::Command::KeyDown: lines << "keydown " << c.number << '\n'; break;
        case sim::Command::KeyUp: lines << "keyup " << c.number << '\n'; break;
        case sim::Command::Click: lines << "click " << c.text << '\n'; break;
        default: break;
      }
      return c;
    }
    if (over) return std::nullopt;
    if (lost) {
      // A player reads the panel, then clicks "Neu beginnen !".
      const std::int64_t pause = random.Between(400, 2500);
      if (now + pause >= length) return now < length ? std::optional(wait(length - now)) : std::nullopt;
      pending = sim::Command{sim::Command::Click, 0, 0, "btnlose"};
      lost = false;
      return wait(pause);
    }
    const std::int64_t gap = random.Between(20, 300);
    if (now + gap >= length && any_ended)
      return now < length ? std::optional(wait(length - now)) : std::nullopt;
    const int k = int(random.Between(0, 2));
    pending = sim::Command{down[k] ? sim::Command::KeyUp : sim::Command::KeyDown, keys[k]};
    down[k] = !down[k];
    return wait(gap);
  };

  std::ostringstream dumps;
  sim::Replay(next, dumps, options);

  // The recorder's header and its note on replaying, a different instant
  // for every run.
  const std::int64_t recorded = 1797490800 + std::int64_t(index) * 137;  // 2026-12-17 07:00 UTC on
  const std::time_t t = std::time_t(recorded);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&t));
  return sim::RunFileHeader(std::string("recorded ") + date + ", scale 1") + "\n" +
         "# Replay: meldra-tarvok-sim FILE, or meldra-tarvok --replay FILE.\n" + lines.str() +
         "# final state " + final_state + "\n";
}

int Make(const std::string& dir, int count, std::uint64_t seed) {
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/run-%05d.txt", i);
    std::ofstream out(dir + name, std::ios::binary);
    out << MakeRun(i, seed);
    if (!out) {
      std::cerr << "meldra-bench-replay: cannot write " << dir << name << '\n';
      return 1;
    }
  }
  return 0;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int Rate(const std::vector<std::string>& files, int part, int parts) {
  // Read first: the verifiers get their runs from memory too.
  std::vector<std::string> bodies;
  for (std::size_t i = std::size_t(part); i < files.size(); i += std::size_t(parts)) {
    std::ifstream in(files[i], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
      std::cerr << "meldra-bench-replay: cannot read " << files[i] << '\n';
      return 1;
    }
    bodies.push_back(text.str());
  }
  int counted = 0;
  std::int64_t game_ms = 0;
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (const std::string& body : bodies) {
    const runs::Outcome o = runs::ReplayOutcome(body);
    if (o.counts) ++counted;
    else std::cerr << "meldra-bench-replay: a run does not count: " << o.reason << '\n';
    game_ms += o.length_ms;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  std::cout << nlohmann::json{{"runs", bodies.size()},
                              {"counted", counted},
                              {"seconds", seconds},
                              {"cpu_seconds", cpu},
                              {"game_seconds", double(game_ms) / 1000},
                              {"runs_per_s", seconds > 0 ? double(bodies.size()) / seconds : 0}}
                   .dump()
            << '\n';
  return counted == int(bodies.size()) ? 0 : 1;
}

int Usage() {
  std::cerr << "usage: meldra-bench-replay make DIR COUNT SEED\n"
               "       meldra-bench-replay rate [--part I/N] FILE...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  if (mode == "make" && argc == 5)
    return Make(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10));
  if (mode == "rate") {
    int part = 0, parts = 1, i = 2;
    if (i + 1 < argc && std::string(argv[i]) == "--part") {
      if (std::sscanf(argv[i + 1], "%d/%d", &part, &parts) != 2 || parts < 1 || part < 0 ||
          part >= parts)
        return Usage();
      i += 2;
    }
    std::vector<std::string> files(argv + i, argv + argc);
    if (files.empty()) return Usage();
    return Rate(files, part, parts);
  }
  return Usage();
}
