// The element kinds a game window is built from: picture, shape, label,
// panel, button, sound channel and timer. The rules read and write their
// properties directly; every change marks what has to be repainted, and a
// timer's change restarts its period.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "canvas.h"
#include "fonts.h"
#include "geometry.h"
#include "picture.h"

namespace plat {

class Window;
class Element;

// A stored property. Assigning the value it already has changes nothing;
// any real change tells the owner before and after.
template <typename T>
class Prop {
 public:
  Prop(Element* owner, T value = T{}) : owner_(owner), value_(std::move(value)) {}
  Prop(const Prop&) = delete;
  Prop& operator=(const Prop& other) { return *this = other.value_; }
  Prop& operator=(const T& value);
  Prop& operator+=(const T& d) { return *this = T(value_ + d); }
  Prop& operator-=(const T& d) { return *this = T(value_ - d); }
  operator const T&() const { return value_; }
  const T& Get() const { return value_; }
  // Sets the value while the window is being built: no notifications.
  void Init(T value) { value_ = std::move(value); }

 private:
  Element* owner_;
  T value_;
};

enum class Kind { Image, Shape, Label, Panel, Button, Sound, Timer };

class Element {
 public:
  Element(Window& window, std::string name, Kind kind, Element* parent);
  virtual ~Element() = default;
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;

  const std::string& Name() const { return name_; }
  Kind GetKind() const { return kind_; }
  Element* Parent() const { return parent_; }
  Window& Owner() const { return window_; }

  Prop<int> Left{this};
  Prop<int> Top{this};
  Prop<int> Width{this};
  Prop<int> Height{this};
  Prop<bool> Visible{this, true};

  // Position and size in the window's client coordinates.
  Rect Bounds() const;
  // Visible, and so is every parent.
  bool Showing() const;
  // Drawn on the window (pictures, shapes, labels, panels, buttons).
  bool IsVisual() const { return kind_ != Kind::Sound && kind_ != Kind::Timer; }

  virtual void Paint(Canvas&) const {}

  // Called by Prop around every real change.
  virtual void Changing();
  virtual void Changed();
  // Called by Prop before every real change: the window counts them.
  void NoteChange();

 protected:
  Window& window_;

 private:
  std::string name_;
  Kind kind_;
  Element* parent_;
};

template <typename T>
Prop<T>& Prop<T>::operator=(const T& value) {
  if (value_ == value) return *this;
  owner_->NoteChange();
  owner_->Changing();
  value_ = value;
  owner_->Changed();
  return *this;
}

// Picture element.
class Image : public Element {
 public:
  Image(Window& w, std::string name, Element* parent)
      : Element(w, std::move(name), Kind::Image, parent) {}
  bool Stretch = false;
  bool Transparent = false;

  // Loads the picture file into the element (decoder chosen by extension).
  void LoadFromFile(const std::string& path);
  void SetPicture(Picture pic);
  const Picture& GetPicture() const { return picture_; }
  // Where painting it leaves none of what lies below (empty when it is
  // drawn transparently or has no picture).
  Rect OpaqueArea() const;

  void Paint(Canvas& c) const override;

 private:
  Picture picture_;
};

// A filled rectangle without outline: like the classic clear-pen rectangle,
// it fills one pixel short of its right and bottom edges.
class Shape : public Element {
 public:
  Shape(Window& w, std::string name, Element* parent)
      : Element(w, std::move(name), Kind::Shape, parent) {}
  Color BrushColor = colors::White;
  void Paint(Canvas& c) const override;
};

// One line of text; its size follows the text.
class Label : public Element {
 public:
  Label(Window& w, std::string name, Element* parent)
      : Element(w, std::move(name), Kind::Label, parent) {}
  Prop<std::string> Text{this};
  Color FontColor = colors::WindowText;
  TextStyle Style;
  bool Transparent = false;

  // Sizes the label to its text; called once the font and text are set,
  // and on every change of the text. The text is drawn when painted.
  void Layout();
  void Changed() override;
  void Paint(Canvas& c) const override;

 private:
  mutable TextImage image_;
  mutable bool rendered_ = false;
  bool sized_ = false;
  std::string laid_out_;
  TextStyle laid_out_style_;
};

// A raised box in its own colour that holds other elements.
class Panel : public Element {
 public:
  Panel(Window& w, std::string name, Element* parent)
      : Element(w, std::move(name), Kind::Panel, parent) {}
  Color BackColor = colors::BtnFace;
  void Changed() override;
  void Paint(Canvas& c) const override;
};

// A push button with a caption.
class Button : public Element {
 public:
  Button(Window& w, std::string name, Element* parent)
      : Element(w, std::move(name), Kind::Button, parent) {}
  Prop<std::string> Text{this};
  std::function<void()> OnClick;

  // Drawn pushed in while the mouse or the space key holds it down.
  void SetPressed(bool pressed);
  bool Pressed() const { return pressed_; }
  void Changed() override;
  void Paint(Canvas& c) const override;

 private:
  bool pressed_ = false;
  TextImage caption_;
  std::string laid_out_;
};

// A timer: while enabled with a non-zero interval, its handler runs once
// per interval on the window's thread.
class Timer : public Element {
 public:
  Timer(Window& w, std::string name, Element* parent)
      : Element(w, std::move(name), Kind::Timer, parent) {}
  Prop<bool> Enabled{this, true};
  Prop<int> Interval{this, 1000};
  std::function<void()> OnTimer;
  // A watching timer's handler decides only by the elements' properties,
  // and what it sets it sets to fixed values: a tick that changed no
  // property would change none again until some property has changed.
  // Such ticks are left out, and the loop does not wake for them; the first
  // tick after a change comes on the timer's own grid as always.
  bool Watches = false;

  // The instant of the next tick, if the timer runs.
  std::optional<std::int64_t> Due() const { return due_; }
  // Starts counting, as the window description's enabled timers do once
  // they are built.
  void Start();
  // Moves the deadline past `now` on the timer's own grid, so that late
  // ticks are not queued up and the period does not drift.
  void Advance(std::int64_t now);
  void Stop() { due_.reset(); }

  // Watching: the tick just run changed nothing; `activity` is the
  // window's count of property changes.
  void RanIdle(std::uint64_t activity) { idle_at_ = activity; }
  // A watching timer whose last tick changed nothing, with nothing changed
  // since: its ticks are left out.
  bool Settled(std::uint64_t activity) const {
    return Watches && idle_at_ && *idle_at_ == activity;
  }
  // Something is about to change at `now`: the deadline, left behind while
  // settled, moves to where ticking all along would have brought it. Past
  // `now` when the change comes between the loop's rounds of ticks (the
  // ticks of `now` have run). While a round runs (a timer before this one
  // made the change), onto the round's first instant `round_from` or after:
  // a loop that wakes late runs the ticks it missed then, and this one's
  // comes after the change.
  void CatchUp(std::int64_t now, std::optional<std::int64_t> round_from);

  void Changing() override {}
  void Changed() override { Start(); }

 private:
  std::optional<std::int64_t> due_;
  std::optional<std::uint64_t> idle_at_;
};

}  // namespace plat
