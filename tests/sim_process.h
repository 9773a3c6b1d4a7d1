// Runs the simulator binary as a player's tool would: a script in, JSON
// lines and an exit code out.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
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

// Runs a script file, as a whole or (`stream`) with --stream.
inline SimRun RunSim(const std::string& script,
                     const std::filesystem::path& dir = std::filesystem::current_path(),
                     bool stream = false) {
  const auto tmp = std::filesystem::temp_directory_path() /
                   ("meldra-sim-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  std::ofstream(tmp / "script") << script;
  const std::string cmd = "cd '" + dir.string() + "' && '" MELDRA_SIM_PATH "' " +
                          (stream ? "--stream " : "") + "'" + (tmp / "script").string() +
                          "' 2>'" + (tmp / "err").string() + "'";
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

// The simulator as a child process with a pipe to its standard input and one
// from its standard output, for a player that writes commands and reads the
// answers one at a time.
class SimProcess {
 public:
  // With `fifo`, the simulator reads that named pipe (name it in `args`)
  // instead of its standard input, and the player writes to it.
  explicit SimProcess(const std::vector<std::string>& args,
                      const std::filesystem::path& fifo = {}) {
    // A write to a simulator that has ended fails instead of ending the test.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    err_ = std::tmpfile();
    if (!err_) throw std::runtime_error("tmpfile failed");
    std::vector<std::string> words = {MELDRA_SIM_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(::fileno(err_), 2);
      std::signal(SIGPIPE, SIG_DFL);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (!fifo.empty()) {
      // The open succeeds once the simulator has opened its end.
      CloseInput();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while ((to_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
             errno == ENXIO && std::chrono::steady_clock::now() < deadline)
        ::usleep(1000);
      if (to_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(from_);
        std::fclose(err_);
        throw std::runtime_error("the simulator did not open " + fifo.string());
      }
      ::fcntl(to_, F_SETFL, 0);
    }
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  ~SimProcess() {
    CloseInput();
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_) std::fclose(err_);
  }

  // Writes text to the simulator's input; false once it reads no more.
  bool Send(const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(to_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += std::size_t(n);
    }
    return true;
  }
  void CloseInput() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }

  // The next whole line of output, without its newline; nothing at the end
  // of the output, or when no whole line came within `timeout_ms` (then
  // TimedOut() says so).
  std::optional<std::string> ReadLine(int timeout_ms = 60'000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      const int ready = left.count() > 0 ? ::poll(&p, 1, int(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        timed_out_ = true;
        return std::nullopt;
      }
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, std::size_t(n));
    }
  }
  bool TimedOut() const { return timed_out_; }

  // Closes the input, reads the rest of the output and waits for the end:
  // the exit code (-1 when killed by a signal).
  int Finish(std::vector<std::string>* rest = nullptr) {
    CloseInput();
    while (auto line = ReadLine())
      if (rest) rest->push_back(*line);
    int status = 0;
    rusage usage{};
    ::wait4(pid_, &status, 0, &usage);
    pid_ = -1;
    cpu_seconds_ = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The processor time the simulator used, once it has finished.
  double CpuSeconds() const { return cpu_seconds_; }
  std::string Err() const {
    std::string text;
    std::rewind(err_);
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, err_)) > 0;) text.append(chunk, n);
    return text;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::FILE* err_ = nullptr;
  std::string buffer_;
  bool timed_out_ = false;
  double cpu_seconds_ = 0;
};

}  // namespace test
