// meldra-tarvok-sim [--stream] SCRIPT: plays the game without a screen, on a
// virtual clock, from a script of key presses, waits, dumps and screenshots.
// A script is read whole before it runs; with --stream each line runs as it
// arrives and every dump is flushed at once, for a program that plays by
// reading them.
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string_view>

#include "runner.h"
#include "runs/script.h"

int main(int argc, char** argv) {
  const bool stream = argc > 1 && std::string_view(argv[1]) == "--stream";
  if (argc != (stream ? 3 : 2)) {
    std::cerr << "usage: meldra-tarvok-sim [--stream] SCRIPT   (- reads standard input)\n";
    return 2;
  }
  const std::string path = argv[argc - 1];
  std::ifstream file;
  if (path != "-") {
    file.open(path);
    if (!file) {
      std::cerr << "meldra-tarvok-sim: cannot open " << path << '\n';
      return 2;
    }
  }
  std::istream& in = path == "-" ? std::cin : file;
  int code = 0;
  try {
    if (stream) {
      sim::ScriptReader reader(in);
      code = sim::RunSimulation([&] { return reader.Next(); }, std::cout);
    } else {
      code = sim::RunSimulation(sim::ParseScript(in), std::cout);
    }
  } catch (const sim::ScriptError& e) {
    std::cerr << "meldra-tarvok-sim: " << e.what() << '\n';
    if (stream)
      std::cout << nlohmann::json{{"error", e.message}, {"line", e.line}}.dump() << '\n';
    code = 2;
  }
  std::cout.flush();
  return code;
}
