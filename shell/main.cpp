// meldra-tarvok: the game in a real window.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "platform/backends/sdl2/sdl_backend.h"
#include "platform/console.h"
#include "platform/game_clock.h"
#include "shell/Tarvok1_1.h"
#include "shell/command_line.h"
#include "runs/run_file.h"

int main(int argc, char** argv) {
  plat::UseParentConsole();
  Options options;
  // A value here means the command line has settled the matter and the program ends with that code
  // before a window exists; an empty one lets the game start.
  if (auto exit_code = TakeCommandLine(argc, argv, options)) return *exit_code;
  // A run to replay is read whole first: a bad one is refused, with the
  // simulator's message, before anything is played.
  std::vector<plat::GameClock::Timed> replay;
  std::int64_t replay_until = 0;
  if (!options.replay.empty()) {
    try {
      const std::vector<sim::Command> script = ReadRunFile(options.replay);
      replay = RunInput(script);
      replay_until = RunLength(script);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "meldra-tarvok: %s\n", e.what());
      // A bad run file ends with code 2, a record file that cannot be opened or an exception from
      // the game with 1.
      return 2;
    }
  }
  try {
    plat::SdlBackend backend(options.display);
    // Played plainly, the game gets the backend itself and not the clock wrapped around it.
    if (options.record.empty() && options.replay.empty()) return Tarvok1_1(backend);
    // Recorded or replayed, the game runs on the game clock.
    plat::GameClock clock(backend);
    // Declared outside the block below so that the writer lives until the game returns.
    std::unique_ptr<RunWriter> writer;
    if (!options.record.empty()) {
      std::FILE* file = std::fopen(options.record.c_str(), "w");
      if (!file) {
        std::fprintf(stderr, "meldra-tarvok: cannot write %s: %s\n", options.record.c_str(),
                     std::strerror(errno));
        return 1;
      }
      writer = std::make_unique<RunWriter>(file, [&backend] { return backend.WindowScale(); });
      writer->Attach(clock);
    }
    std::size_t next = 0;
    if (!options.replay.empty())
      clock.Replay(
          [&]() -> std::optional<plat::GameClock::Timed> {
            // Once the list is used up, this call and each later one gives nullopt; with two
            // inputs the third call is the first to do so.
            if (next == replay.size()) return std::nullopt;
            return replay[next++];
          },
          replay_until, [&backend] { backend.Retitle("Meldra-Tarvok: replay ended"); });
    return Tarvok1_1(clock);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "meldra-tarvok: %s\n", e.what());
    return 1;
  }
}
