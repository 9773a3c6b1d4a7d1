// The game window: owns its elements in stacking order, keeps the area to
// repaint, paints, and routes keys and clicks by the focus rules.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "canvas.h"
#include "elements.h"
#include "sound.h"

namespace plat {

class Application;

namespace vk {
constexpr int Tab = 9, Enter = 13, Space = 32, Left = 37, Up = 38,
              Right = 39, Down = 40;
}

class Window {
 public:
  Window(Application& app, int client_width, int client_height);
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  std::string Caption;
  Color BackColor = colors::Black;
  bool DoubleBuffered = false;

  int ClientWidth() const { return width_; }
  int ClientHeight() const { return height_; }
  Application& App() const { return app_; }
  std::int64_t Now() const;

  // Elements in stacking order; the window owns them.
  template <typename E>
  E& Add(std::unique_ptr<E> e) {
    E& ref = *e;
    Adopt(std::move(e));
    return ref;
  }
  const std::vector<std::unique_ptr<Element>>& Elements() const { return elements_; }
  Element* Find(const std::string& name) const;
  const std::vector<Timer*>& Timers() const { return timers_; }
  const std::vector<SoundChannel*>& Sounds() const { return sounds_; }

  // A count of the elements' property changes (what a watching timer
  // looks at); Stir is told of each, just before it.
  std::uint64_t Activity() const { return activity_; }
  void Stir();

  // Repainting: changes mark an area; the loop repaints it when idle. The
  // area is kept as a few rectangles, so that things moving far apart (the
  // ship, the shots, the formation) are not repainted as one rectangle over
  // everything between them; rectangles that overlap, or nearly touch, are
  // merged.
  static constexpr int kMaxDirtyRects = 6;
  struct DirtyAreas {
    Rect rects[kMaxDirtyRects];
    int count = 0;
  };
  void Invalidate(const Rect& r);
  void InvalidateAll() { Invalidate({0, 0, width_, height_}); }
  bool NeedsPaint() const { return dirty_.count > 0; }
  // The whole area as one rectangle (their union), or as its rectangles.
  Rect TakeDirty();
  DirtyAreas TakeDirtyAreas();
  void Paint(Canvas& canvas, const Rect& clip) const;

  // Input, already mapped to virtual-key codes. Keys reach the window's own
  // handlers only while no button has the focus.
  void KeyDown(int key);
  void KeyUp(int key);
  void MouseDown(int x, int y);
  void MouseUp(int x, int y);
  // A click on the named button, as the mouse makes it (the simulator's
  // `click`). Returns false when there is no such button showing.
  bool Click(const std::string& name);
  // The window is activated again after the player switched away.
  void Activate();
  Button* Focused() const { return focus_; }
  void FocusChanged(Element* hidden_panel);

  // Closing by any means ends the program with exit code 0.
  void Close();
  bool Shown() const { return shown_; }
  void SetShown(bool s) { shown_ = s; }

  // Stops the timers and closes the sound channels; the elements stay.
  void Shutdown();

 protected:
  // The window's own events; TTarvok fills them in.
  virtual void DoKeyDown(int) {}
  virtual void DoKeyUp(int) {}

 private:
  void Adopt(std::unique_ptr<Element> e);
  Button* FocusableButton() const;
  void SetFocus(Button* b);
  void ClickButton(Button& b);

  Application& app_;
  int width_, height_;
  std::vector<std::unique_ptr<Element>> elements_;
  std::vector<Timer*> timers_;
  std::vector<SoundChannel*> sounds_;
  DirtyAreas dirty_;
  Button* focus_ = nullptr;
  Button* mouse_down_ = nullptr;
  Button* space_down_ = nullptr;
  bool shown_ = false;
  std::uint64_t activity_ = 0;
};

}  // namespace plat
