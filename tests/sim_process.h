// Runs the simulator binary as a player's tool would: a script in, JSON
// lines and an exit code out.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace test {

struct SimRun {
  int exit_code = -1;
  std::vector<nlohmann::json> lines;  // every line of standard output
  std::string err;
  // The last `dump` line, and the closing {"exit": ...} line if any.
  nlohmann::json LastDump() const {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->contains("vars")) return *it;
    return {};
  }
  nlohmann::json ExitLine() const {
    return !lines.empty() && lines.back().contains("exit") ? lines.back() : nlohmann::json{};
  }
};

inline SimRun RunSim(const std::string& script,
                     const std::filesystem::path& dir = std::filesystem::current_path()) {
  const auto tmp = std::filesystem::temp_directory_path() /
                   ("meldra-sim-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  std::ofstream(tmp / "script") << script;
  const std::string cmd = "cd '" + dir.string() + "' && '" MELDRA_SIM_PATH "' '" +
                          (tmp / "script").string() + "' 2>'" + (tmp / "err").string() + "'";
  SimRun run;
  FILE* out = ::popen(cmd.c_str(), "r");
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  const int status = ::pclose(out);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    run.lines.push_back(nlohmann::json::parse(line));
  std::ifstream err(tmp / "err");
  run.err.assign(std::istreambuf_iterator<char>(err), {});
  std::filesystem::remove_all(tmp);
  return run;
}

}  // namespace test
