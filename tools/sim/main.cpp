// meldra-tarvok-sim SCRIPT: plays the game without a screen, on a virtual
// clock, from a script of key presses, waits, dumps and screenshots.
#include <fstream>
#include <iostream>

#include "runner.h"
#include "script.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: meldra-tarvok-sim SCRIPT   (- reads standard input)\n";
    return 2;
  }
  const std::string path = argv[1];
  std::ifstream file;
  if (path != "-") {
    file.open(path);
    if (!file) {
      std::cerr << "meldra-tarvok-sim: cannot open " << path << '\n';
      return 2;
    }
  }
  std::vector<sim::Command> script;
  try {
    script = sim::ParseScript(path == "-" ? std::cin : file);
  } catch (const sim::ScriptError& e) {
    std::cerr << "meldra-tarvok-sim: " << e.what() << '\n';
    return 2;
  }
  const int code = sim::RunSimulation(script, std::cout);
  std::cout.flush();
  return code;
}
