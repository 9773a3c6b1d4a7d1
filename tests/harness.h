// Runs the real program entry on the headless backend, driven by a list of
// steps: waits, key events, clicks, and checks that look at the game.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/backends/null/headless_backend.h"
#include "shell/Tarvok1_01.h"
#include "shell/Tarvok1_1.h"

namespace test {

using Step = std::function<void(plat::HeadlessBackend&)>;

inline Step Wait(std::int64_t ms) {
  return [ms](plat::HeadlessBackend& b) { b.Advance(ms); };
}
inline Step Down(int key) {
  return [key](plat::HeadlessBackend& b) { b.Queue({plat::Event::KeyDown, key}); };
}
inline Step Up(int key) {
  return [key](plat::HeadlessBackend& b) { b.Queue({plat::Event::KeyUp, key}); };
}
inline Step Press(int key) {
  return [key](plat::HeadlessBackend& b) {
    b.Queue({plat::Event::KeyDown, key});
    b.Queue({plat::Event::KeyUp, key});
  };
}
inline Step Click(const std::string& name) {
  return [name](plat::HeadlessBackend& b) {
    b.Queue({plat::Event::Click, 0, 0, 0, -1, name});
  };
}
inline Step Send(plat::Event e) {
  return [e](plat::HeadlessBackend& b) { b.Queue(e); };
}

inline TTarvok& Game() {
  auto* w = dynamic_cast<TTarvok*>(plat::Application::Current()->MainForm());
  if (!w) throw std::runtime_error("no game window");
  return *w;
}

// A step that looks at the game window at the current instant.
inline Step Check(std::function<void(TTarvok&)> f) {
  return [f](plat::HeadlessBackend&) { f(Game()); };
}
// A step that looks at the application (boxes, clock) at this instant.
inline Step CheckApp(std::function<void(plat::Application&)> f) {
  return [f](plat::HeadlessBackend&) { f(*plat::Application::Current()); };
}

struct Result {
  bool ended = false;  // the program ended (rather than the steps)
  int exit_code = 0;
  std::int64_t t = 0;
};

// Runs the game in the current directory, fed by `feed` until the program
// ends or the feeder has nothing more to say.
inline Result RunGameFed(const plat::HeadlessBackend::Feeder& feed) {
  Result r;
  plat::HeadlessBackend backend(feed);
  try {
    r.exit_code = Tarvok1_1(backend);
    r.ended = true;
  } catch (const plat::EndOfInput&) {
  }
  r.t = backend.Now();
  return r;
}

// Runs the game until the program ends or the steps run out.
inline Result RunGame(std::vector<Step> steps) {
  std::size_t next = 0;
  return RunGameFed([&](plat::HeadlessBackend& b) {
    if (next == steps.size()) return false;
    steps[next++](b);
    return true;
  });
}

// Repeats a step list `n` times.
inline std::vector<Step> Repeat(int n, const std::vector<Step>& steps) {
  std::vector<Step> out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), steps.begin(), steps.end());
  return out;
}

inline std::vector<Step> Concat(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs a test body in a fresh temporary directory holding copies of the
// named parts of the game's data ("images", "media"), and returns to the
// repository afterwards.
class ScratchDir {
 public:
  explicit ScratchDir(std::initializer_list<const char*> copy = {}) {
    home_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() /
           ("meldra-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    for (const char* part : copy)
      std::filesystem::copy(home_ / part, dir_ / part, std::filesystem::copy_options::recursive);
    std::filesystem::current_path(dir_);
  }
  ~ScratchDir() {
    std::filesystem::current_path(home_);
    std::filesystem::remove_all(dir_);
  }
  const std::filesystem::path& Path() const { return dir_; }
  const std::filesystem::path& Repo() const { return home_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path home_, dir_;
};

}  // namespace test
