/*
 * Places, repaints and draws the window's elements and keeps the timers' deadlines. Assigning a
 * property a different value runs NoteChange, then Changing with the old value still in place,
 * then Changed with the new one, so a moved element invalidates both the area it leaves and the
 * one it enters. Paint methods work in client coordinates from Bounds, which adds up the parents'
 * offsets. Plain fields such as FontColor notify nobody, so setting one requests no repaint.
 */
#include "elements.h"

#include "window.h"

namespace plat {

Element::Element(Window& window, std::string name, Kind kind, Element* parent)
    : window_(window), name_(std::move(name)), kind_(kind), parent_(parent) {}

Rect Element::Bounds() const {
  Rect r{Left, Top, Width, Height};
  for (const Element* p = parent_; p; p = p->parent_) {
    r.x += p->Left;
    r.y += p->Top;
  }
  return r;
}

bool Element::Showing() const {
  for (const Element* e = this; e; e = e->parent_)
    if (!e->Visible) return false;
  return true;
}

void Element::Changing() {
  if (IsVisual() && Showing()) window_.Invalidate(Bounds());
}

void Element::Changed() {
  if (IsVisual() && Showing()) window_.Invalidate(Bounds());
}

void Element::NoteChange() { window_.Stir(); }

void Image::LoadFromFile(const std::string& path) { SetPicture(LoadPictureFile(path)); }

void Image::SetPicture(Picture pic) {
  Changing();
  picture_ = std::move(pic);
  Changed();
}

Rect Image::OpaqueArea() const {
  if (picture_.Empty() || (Transparent && picture_.is_bitmap)) return {};
  Rect r = Bounds();
  if (!Stretch) {
    // Unstretched, the picture covers only its natural size cut off at the element: a 60 x 80
    // picture in a 100 x 50 element gives 60 x 50.
    r.w = std::min(r.w, picture_.width);
    r.h = std::min(r.h, picture_.height);
  }
  return r;
}

void Image::Paint(Canvas& c) const {
  c.DrawPicture(picture_, Bounds(), Stretch, Transparent && picture_.is_bitmap);
}

void Shape::Paint(Canvas& c) const {
  Rect r = Bounds();
  c.Fill({r.x, r.y, r.w - 1, r.h - 1}, BrushColor);
}

void Label::Layout() {
  // Changed also runs for moves and visibility, which need no new layout. sized_ lets the first
  // call through even when text and style still equal their defaults.
  if (sized_ && laid_out_ == Text.Get() && laid_out_style_ == Style) return;
  laid_out_ = Text;
  laid_out_style_ = Style;
  sized_ = true;
  // The text is drawn into its image when it is first painted: most of the
  // window's labels wait on hidden panels, some for the whole game.
  image_ = {};
  rendered_ = false;
  // Init rather than assignment: a notifying write would come back into Changed from inside the
  // layout.
  Width.Init(Fonts::Get().TextWidth(laid_out_, laid_out_style_));
  Height.Init(Fonts::LineHeight(laid_out_style_));
}

void Label::Changed() {
  Layout();  // the size follows the text
  Element::Changed();
}

namespace {
Color ParentColor(const Element& e) {
  if (auto* p = dynamic_cast<const Panel*>(e.Parent())) return p->BackColor;
  return e.Owner().BackColor;
}
}  // namespace

void Label::Paint(Canvas& c) const {
  const Rect r = Bounds();
  if (!Transparent) c.Fill(r, ParentColor(*this));
  if (!rendered_) {
    image_ = Fonts::Get().Render(laid_out_, laid_out_style_);
    rendered_ = true;
  }
  c.DrawText(image_, r.x, r.y, FontColor);
}

void Panel::Changed() {
  Element::Changed();
  // Hiding needs no repaint request here: Changing made it while the panel was still showing.
  if (!Visible) window_.FocusChanged(this);
}

void Panel::Paint(Canvas& c) const {
  const Rect r = Bounds();
  c.Fill(r, BackColor);
  c.Bevel(r, colors::BtnHighlight, colors::BtnShadow);
  const Rect clip = c.Clip();
  c.SetClip(clip.Intersect(r));
  // Labels first; buttons, being windows of their own, lie above them.
  for (Kind kind : {Kind::Label, Kind::Button})
    for (const auto& e : window_.Elements())
      if (e->Parent() == this && e->GetKind() == kind && e->Visible) e->Paint(c);
  c.SetClip(clip);
}

void Button::SetPressed(bool pressed) {
  if (pressed_ == pressed) return;
  pressed_ = pressed;
  // The base version, since the caption is unaffected.
  Element::Changed();
}

void Button::Changed() {
  if (laid_out_ != Text.Get()) {
    caption_ = Fonts::Get().Render(Text, TextStyle{});
    laid_out_ = Text;
  }
  Element::Changed();
}

void Button::Paint(Canvas& c) const {
  Rect r = Bounds();
  const bool focused = window_.Focused() == this;
  c.Fill(r, colors::BtnFace);
  if (focused) {  // the default frame of the focused button
    c.Bevel(r, colors::BtnDarkShadow, colors::BtnDarkShadow);
    r = {r.x + 1, r.y + 1, r.w - 2, r.h - 2};
  }
  if (pressed_) {
    c.Bevel(r, colors::BtnShadow, colors::BtnShadow);
  } else {
    c.Bevel(r, colors::BtnHighlight, colors::BtnDarkShadow);
    c.Bevel({r.x + 1, r.y + 1, r.w - 2, r.h - 2}, colors::BtnFace, colors::BtnShadow);
  }
  const int shift = pressed_ ? 1 : 0;
  // Centred within r; the focus frame's one-pixel inset cancels out, so gaining focus doesn't move
  // the caption.
  const int tx = r.x + (r.w - caption_.width) / 2 + shift;
  const int ty = r.y + (r.h - caption_.height) / 2 + shift;
  c.DrawText(caption_, tx, ty, colors::WindowText);
  if (focused) c.FocusRect({r.x + 3, r.y + 3, r.w - 6, r.h - 6});
}

void Timer::Start() {
  if (Enabled && Interval > 0)
    due_ = window_.Now() + Interval;
  else
    due_.reset();
}

void Timer::CatchUp(std::int64_t now, std::optional<std::int64_t> round_from) {
  // The first instant of the grid after `after`.
  const std::int64_t after = round_from ? *round_from - 1 : now;
  // A deadline already beyond `after` stays. With due 70, period 10 and now 100, the result is
  // 110; with round_from 100, `after` is 99 and the result is 100, still within the round.
  if (!due_ || *due_ > after) return;
  const std::int64_t period = Interval;
  due_ = *due_ + ((after - *due_) / period + 1) * period;
}

void Timer::Advance(std::int64_t now) {
  if (!due_) return;
  const std::int64_t period = Interval;
  std::int64_t next = *due_ + period;
  // The result lies strictly after now: due 100, period 50 and now 260 give 150, then 300. Start
  // sets a deadline only for a positive Interval, which keeps the divisor from being zero.
  if (next <= now) next += ((now - next) / period + 1) * period;
  due_ = next;
}

}  // namespace plat
