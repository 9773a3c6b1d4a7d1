/*
 * Keeps one list of elements whose order serves both ways: painting walks it forwards, so later
 * elements cover earlier ones, and the mouse searches it backwards. Changed areas gather in a
 * small set of rectangles until one of the Take calls empties it. Keys go to the focused button if
 * there is one, otherwise to the virtual handlers through the application. The timer and sound
 * lists, the focus and the pressed buttons are plain pointers to elements the window owns.
 */
#include "window.h"

#include "application.h"

namespace plat {

Window::Window(Application& app, int client_width, int client_height)
    : app_(app), width_(client_width), height_(client_height) {}

Window::~Window() { Shutdown(); }

std::int64_t Window::Now() const { return app_.Now(); }

void Window::Stir() {
  // Settled is asked with the old count, so this loop has to finish before the increment.
  for (Timer* t : timers_)
    if (t->Settled(activity_)) t->CatchUp(Now(), app_.RoundFrom(Now()));
  ++activity_;
}

void Window::Adopt(std::unique_ptr<Element> e) {
  // The side lists are filled before the move, which leaves e empty. Their pointers stay good
  // because moving a unique_ptr does not move the element.
  if (auto* t = dynamic_cast<Timer*>(e.get())) timers_.push_back(t);
  if (auto* s = dynamic_cast<SoundChannel*>(e.get())) sounds_.push_back(s);
  elements_.push_back(std::move(e));
}

Element* Window::Find(const std::string& name) const {
  for (const auto& e : elements_)
    if (e->Name() == name) return e.get();
  return nullptr;
}

namespace {

long long Area(const Rect& r) { return r.Empty() ? 0 : (long long)r.w * r.h; }

// Merging costs less than painting a separate rectangle when the union adds
// little area beyond the two.
bool WorthMerging(const Rect& a, const Rect& b) {
  // Two 10x10 areas at (0,0) and (100,0) have a union of 1100, within 200 + 2048, and merge. At
  // (0,0) and (100,100) the union is 12100, and they stay apart.
  return Area(a.Union(b)) <= Area(a) + Area(b) + 2048;
}

}  // namespace

void Window::Invalidate(const Rect& area) {
  Rect r = area.Intersect({0, 0, width_, height_});
  if (r.Empty()) return;
  Rect* rects = dirty_.rects;
  int& n = dirty_.count;
  // Each merge takes one rectangle out and grows r, so the loop ends. It is left only with no
  // merge chosen, which cannot happen while the array is full, so there is room for r afterwards.
  for (;;) {
    int merge = -1;
    for (int i = 0; i < n && merge < 0; ++i)
      if (WorthMerging(rects[i], r)) merge = i;
    if (merge < 0 && n == kMaxDirtyRects) {
      // Full: into the one that grows least.
      long long best = 0;
      for (int i = 0; i < n; ++i) {
        const long long growth = Area(rects[i].Union(r)) - Area(rects[i]);
        if (merge < 0 || growth < best) merge = i, best = growth;
      }
    }
    if (merge < 0) break;
    r = r.Union(rects[merge]);
    rects[merge] = rects[--n];  // taken out; the union may now meet others
  }
  rects[n++] = r;
}

Rect Window::TakeDirty() {
  Rect r;
  for (int i = 0; i < dirty_.count; ++i) r = r.Union(dirty_.rects[i]);
  dirty_ = {};
  return r;
}

Window::DirtyAreas Window::TakeDirtyAreas() {
  DirtyAreas areas = dirty_;
  dirty_ = {};
  return areas;
}

void Window::Paint(Canvas& canvas, const Rect& clip) const {
  canvas.SetClip(clip);
  // The window's colour shows only where the first picture painted, when
  // opaque (the starfield), leaves the area uncovered.
  Rect cover;
  for (const auto& e : elements_) {
    const Kind k = e->GetKind();
    if (e->Parent() != nullptr || !e->Visible ||
        (k != Kind::Image && k != Kind::Shape && k != Kind::Label))
      continue;
    // Only the lowest visible picture, shape or label is looked at. If it is not an image, cover
    // stays empty and the whole clip is filled.
    if (k == Kind::Image) cover = static_cast<const Image&>(*e).OpaqueArea().Intersect(clip);
    break;
  }
  if (cover.Empty()) {
    canvas.Fill(clip, BackColor);
  } else {
    // Four strips around cover: above, below, left, right. For a clip of 100x100 at (0,0) and a
    // cover of 50x40 at (20,30) they are 100x30, 100x30 at y 70, 20x40, and 30x40 at x 70.
    canvas.Fill({clip.x, clip.y, clip.w, cover.y - clip.y}, BackColor);
    canvas.Fill({clip.x, cover.Bottom(), clip.w, clip.Bottom() - cover.Bottom()}, BackColor);
    canvas.Fill({clip.x, cover.y, cover.x - clip.x, cover.h}, BackColor);
    canvas.Fill({cover.Right(), cover.y, clip.Right() - cover.Right(), cover.h}, BackColor);
  }
  // Pictures, shapes and labels of the window in stacking order; panels,
  // with what they hold, above all of them.
  for (const auto& e : elements_) {
    const Kind k = e->GetKind();
    if (e->Parent() == nullptr && e->Visible &&
        (k == Kind::Image || k == Kind::Shape || k == Kind::Label))
      e->Paint(canvas);
  }
  for (const auto& e : elements_)
    if (e->Parent() == nullptr && e->GetKind() == Kind::Panel && e->Visible)
      e->Paint(canvas);
}

Button* Window::FocusableButton() const {
  for (const auto& e : elements_)
    if (e->GetKind() == Kind::Button && e->Showing())
      return static_cast<Button*>(e.get());
  return nullptr;
}

void Window::SetFocus(Button* b) {
  if (focus_ == b) return;
  if (focus_) focus_->Changed();
  // A space still held when the focus moves is forgotten, so its release does not click the old
  // button.
  if (space_down_) space_down_->SetPressed(false);
  space_down_ = nullptr;
  focus_ = b;
  if (focus_) focus_->Changed();
}

void Window::FocusChanged(Element* hidden_panel) {
  if (focus_ && focus_->Parent() == hidden_panel) SetFocus(nullptr);
  // A press on a button that no longer shows is dropped, so the later release does nothing.
  if (mouse_down_ && !mouse_down_->Showing()) mouse_down_ = nullptr;
}

void Window::ClickButton(Button& b) {
  b.SetPressed(false);
  if (b.OnClick) app_.Invoke(b.OnClick);
}

void Window::KeyDown(int key) {
  if (!focus_) {
    if (key == vk::Tab) {
      if (Button* b = FocusableButton()) {
        SetFocus(b);
        return;
      }
    }
    app_.Invoke([&] { DoKeyDown(key); });
    return;
  }
  // A focused button takes every key: Enter clicks it at once, space when
  // released; arrows and Tab move the focus among the panel's controls,
  // of which the button is the only one.
  Button& b = *focus_;
  if (key == vk::Enter) {
    ClickButton(b);
  } else if (key == vk::Space) {
    space_down_ = &b;
    b.SetPressed(true);
  }
}

void Window::KeyUp(int key) {
  if (!focus_) {
    app_.Invoke([&] { DoKeyUp(key); });
    return;
  }
  // Only a space that went down on this same button clicks it; one already held when the button
  // got the focus does not.
  if (key == vk::Space && space_down_ == focus_) {
    space_down_ = nullptr;
    ClickButton(*focus_);
  }
}

void Window::MouseDown(int x, int y) {
  for (auto it = elements_.rbegin(); it != elements_.rend(); ++it) {
    Element& e = **it;
    if (e.GetKind() == Kind::Button && e.Showing() && e.Bounds().Contains(x, y)) {
      auto& b = static_cast<Button&>(e);
      SetFocus(&b);
      mouse_down_ = &b;
      b.SetPressed(true);
      return;
    }
  }
}

void Window::MouseUp(int x, int y) {
  Button* b = mouse_down_;
  // Cleared before the click, so no press is pending while the handler runs. Releasing outside the
  // button, or after it was hidden, only lets it up.
  mouse_down_ = nullptr;
  if (!b) return;
  b->SetPressed(false);
  if (b->Showing() && b->Bounds().Contains(x, y)) ClickButton(*b);
}

bool Window::Click(const std::string& name) {
  auto* b = dynamic_cast<Button*>(Find(name));
  if (!b || !b->Showing()) return false;
  SetFocus(b);
  ClickButton(*b);
  return true;
}

void Window::Activate() {
  if (Button* b = FocusableButton()) SetFocus(b);
}

void Window::Close() { app_.Terminate(0); }

void Window::Shutdown() {
  // The destructor calls this before the members are destroyed, so the pointers still lead to
  // living elements. The channels close again in their own destructors, which by then find the
  // handle at -1.
  for (Timer* t : timers_) t->Stop();
  for (SoundChannel* s : sounds_) s->Close();
}

}  // namespace plat
