// The application object: title, main window, message loop, error boxes.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "canvas.h"

namespace plat {

class Window;

class Application {
 public:
  explicit Application(Backend& backend);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The one application of the program, while it exists.
  static Application* Current();

  std::string Title;
  Backend& GetBackend() const { return backend_; }
  std::int64_t Now() const { return backend_.Now(); }

  void SetMainForm(Window* w) { main_ = w; }
  Window* MainForm() const { return main_; }
  // Shows the main window on screen.
  void ShowMainForm();

  // Runs until the main window is closed; returns the exit code.
  int Run();
  // Ends the message loop (and every box's loop) with this exit code.
  void Terminate(int exit_code);
  bool Terminated() const { return terminated_; }

  // Runs a handler; an exception it raises is shown in a box and the
  // handler is abandoned.
  void Invoke(const std::function<void()>& handler);
  // The box for an exception raised in a handler: the application title as
  // caption, a stop icon, the message with a full stop added when its last
  // character sorts after one.
  void ShowException(const std::exception& e);
  // Shows a box and runs its loop (timers keep ticking) until OK.
  void ShowMessage(const std::string& caption, const std::string& text, Icon icon);
  const std::vector<MessageBox>& Boxes() const { return boxes_; }

  // The full-frame canvas, for backends and screenshots.
  const Canvas& PaintAll();

  // When the loop has to wake next for a timer (none: only for input).
  std::optional<std::int64_t> NextDeadline() const;
  // While the ticks due by `t` run (some may still be to come): the
  // earliest of them, the instant the loop woke for.
  std::optional<std::int64_t> RoundFrom(std::int64_t t) const {
    if (round_ && round_->at == t) return round_->from;
    return std::nullopt;
  }

 private:
  // Runs the loop until `done` holds or the application is terminated.
  void Pump(const std::function<bool()>& done);
  void Dispatch(const Event& ev);
  bool RunDueTimers();
  void PaintDirty();

  Backend& backend_;
  Window* main_ = nullptr;
  std::vector<MessageBox> boxes_;
  int next_box_id_ = 1;
  bool terminated_ = false;
  struct Round {
    std::int64_t at, from;
  };
  std::optional<Round> round_;
  int exit_code_ = 0;
  std::unique_ptr<Canvas> canvas_;
};

// Adds the full stop the error box puts after a message whose last
// character sorts after '.'.
std::string BoxText(const std::string& message);

}  // namespace plat
