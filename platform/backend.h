// What the application needs from the machine: a clock, input events, a
// screen and a sound device. The backends live side by side in
// platform/backends/: sdl2 (the real window) and null (the headless
// simulator's virtual clock and screen).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "canvas.h"
#include "sound.h"

namespace plat {

class Window;

enum class Icon { Stop, Information };

struct MessageBox {
  int id = 0;
  std::string caption;
  std::string text;
  Icon icon = Icon::Stop;
};

struct Event {
  enum Type {
    KeyDown,    // key: virtual-key code; box >= 0 when aimed at a box
    KeyUp,
    MouseDown,  // x, y in the main window's client area
    MouseUp,
    Click,      // name: a button of the main window
    Activate,   // the main window is active again
    Close,      // the main window's close box, Alt+F4, the system menu
    BoxOk,      // box: the box whose OK was pressed (-1: the topmost)
    Expose,     // the screen lost what was painted
  } type;
  int key = 0;
  int x = 0, y = 0;
  int box = -1;
  std::string name;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Milliseconds on the backend's clock.
  virtual std::int64_t Now() = 0;
  // The same clock in microseconds, for the tick trace.
  virtual std::int64_t NowMicros() { return Now() * 1000; }
  // Takes the next input event without waiting.
  virtual std::optional<Event> Poll() = 0;
  // Sleeps until an input event arrives or the clock reaches `deadline`
  // (none: no deadline). Returns nothing when the deadline was reached, or
  // early when the loop should look at its timers again.
  virtual std::optional<Event> Wait(std::optional<std::int64_t> deadline) = 0;

  // The main window appears on screen, with the application's title.
  virtual void ShowWindow(Window& window, const std::string& app_title) = 0;
  virtual void HideWindow() = 0;
  // The window's title changes (a replay that has ended says so).
  virtual void Retitle(const std::string& caption) { (void)caption; }
  // Whether the loop should paint on its own; the simulator paints only
  // for its screenshots.
  virtual bool PaintsWhenIdle() const = 0;
  // Copies these areas of the finished frame to the screen.
  virtual void Present(const Canvas& frame, std::span<const Rect> areas) = 0;

  virtual void OpenBox(const MessageBox& box) = 0;
  virtual void CloseBox(int id) = 0;

  virtual AudioDevice& Audio() = 0;

  // The loop has ended; the window and its elements still stand.
  virtual void LoopEnded() {}
};

}  // namespace plat
