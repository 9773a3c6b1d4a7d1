#include "application.h"

#include <algorithm>

#include "trace.h"
#include "window.h"

namespace plat {
namespace {
Application* g_current = nullptr;
}

Application::Application(Backend& backend) : backend_(backend) { g_current = this; }

Application::~Application() {
  if (g_current == this) g_current = nullptr;
}

Application* Application::Current() { return g_current; }

std::string BoxText(const std::string& message) {
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.')
    return message + ".";
  return message;
}

void Application::ShowMainForm() {
  if (!main_) return;
  if (trace::on.first_frame) trace::Phase("window-built");
  backend_.ShowWindow(*main_, Title);
  main_->SetShown(true);
  main_->InvalidateAll();
  if (trace::on.first_frame) trace::Phase("window-shown");
}

int Application::Run() {
  Pump([] { return false; });
  backend_.LoopEnded();
  if (main_) {
    main_->Shutdown();
    if (main_->Shown()) backend_.HideWindow();
    main_->SetShown(false);
  }
  return exit_code_;
}

void Application::Terminate(int exit_code) {
  if (terminated_) return;
  terminated_ = true;
  exit_code_ = exit_code;
}

void Application::Invoke(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    ShowException(e);
  }
}

void Application::ShowException(const std::exception& e) {
  ShowMessage(Title, BoxText(e.what()), Icon::Stop);
}

void Application::ShowMessage(const std::string& caption, const std::string& text,
                              Icon icon) {
  if (terminated_) return;
  MessageBox box{next_box_id_++, caption, text, icon};
  const int id = box.id;
  boxes_.push_back(box);
  backend_.OpenBox(box);
  auto open = [&] {
    return std::any_of(boxes_.begin(), boxes_.end(),
                       [&](const MessageBox& b) { return b.id == id; });
  };
  Pump([&] { return !open(); });
  if (open()) {  // the program is ending under the box
    backend_.CloseBox(id);
    std::erase_if(boxes_, [&](const MessageBox& b) { return b.id == id; });
  }
}

std::optional<std::int64_t> Application::NextDeadline() const {
  std::optional<std::int64_t> next;
  if (!main_) return next;
  for (const Timer* t : main_->Timers()) {
    if (t->Settled(main_->Activity())) continue;  // nothing to wake for
    if (auto due = t->Due(); due && (!next || *due < *next)) next = due;
  }
  return next;
}

bool Application::RunDueTimers() {
  if (!main_) return false;
  const std::int64_t now = backend_.Now();
  bool ran = false;
  // The round of ticks, for the watching timers (Window::Stir); a box
  // opened by a handler runs rounds of its own inside this one.
  std::int64_t from = now;
  for (const Timer* t : main_->Timers())
    if (auto due = t->Due(); due && *due < from && !t->Settled(main_->Activity())) from = *due;
  struct Restore {
    std::optional<Round>& round;
    std::optional<Round> saved;
    ~Restore() { round = saved; }
  } restore{round_, round_};
  round_ = Round{now, from};
  // Ticks due at the same instant run in the order of the description; a
  // timer that an earlier handler switched off does not tick.
  for (Timer* t : main_->Timers()) {
    if (terminated_) break;
    auto due = t->Due();
    if (!due || *due > now) continue;
    if (t->Settled(main_->Activity())) {  // it would find nothing to do
      t->Advance(now);
      continue;
    }
    if (trace::on.ticks) trace::Tick(t->Name().c_str(), *due, backend_.NowMicros() - *due * 1000);
    t->Advance(now);
    ran = true;
    const std::uint64_t before = main_->Activity();
    if (t->OnTimer) Invoke(t->OnTimer);
    if (t->Watches && main_->Activity() == before) t->RanIdle(before);  // changed nothing
  }
  return ran;
}

void Application::Dispatch(const Event& ev) {
  const bool box_open = !boxes_.empty();
  switch (ev.type) {
    case Event::BoxOk: {
      if (boxes_.empty()) break;
      auto it = boxes_.end() - 1;
      if (ev.box >= 0)
        it = std::find_if(boxes_.begin(), boxes_.end(),
                          [&](const MessageBox& b) { return b.id == ev.box; });
      if (it == boxes_.end()) break;
      backend_.CloseBox(it->id);
      boxes_.erase(it);
      break;
    }
    case Event::Close:
      if (main_) {
        main_->Close();
      } else {
        // No window yet, only the start-up error box: the program ends
        // there too, rather than stay deaf to the end of the session.
        Terminate(0);
      }
      break;
    case Event::Expose:
      if (main_) main_->InvalidateAll();
      break;
    default:
      // While a box is open the game window takes no input.
      if (!main_ || box_open || !main_->Shown()) break;
      switch (ev.type) {
        case Event::KeyDown: main_->KeyDown(ev.key); break;
        case Event::KeyUp: main_->KeyUp(ev.key); break;
        case Event::MouseDown: main_->MouseDown(ev.x, ev.y); break;
        case Event::MouseUp: main_->MouseUp(ev.x, ev.y); break;
        case Event::Click: main_->Click(ev.name); break;
        case Event::Activate: main_->Activate(); break;
        default: break;
      }
  }
}

const Canvas& Application::PaintAll() {
  if (!canvas_ && main_)
    canvas_ = std::make_unique<Canvas>(main_->ClientWidth(), main_->ClientHeight());
  if (main_) main_->Paint(*canvas_, {0, 0, canvas_->Width(), canvas_->Height()});
  return *canvas_;
}

void Application::PaintDirty() {
  if (!main_ || !main_->Shown() || !main_->NeedsPaint()) return;
  if (!backend_.PaintsWhenIdle()) return;
  if (!canvas_)
    canvas_ = std::make_unique<Canvas>(main_->ClientWidth(), main_->ClientHeight());
  const Window::DirtyAreas dirty = main_->TakeDirtyAreas();
  for (int i = 0; i < dirty.count; ++i) main_->Paint(*canvas_, dirty.rects[i]);
  backend_.Present(*canvas_, {dirty.rects, std::size_t(dirty.count)});
}

void Application::Pump(const std::function<bool()>& done) {
  while (!terminated_ && !done()) {
    // Input first, then the timers that are due, then the repaint; sleep
    // only when none of these has work.
    if (auto ev = backend_.Poll()) {
      Dispatch(*ev);
      continue;
    }
    if (RunDueTimers()) continue;
    PaintDirty();
    if (terminated_ || done()) break;
    if (auto ev = backend_.Wait(NextDeadline())) Dispatch(*ev);
  }
}

}  // namespace plat
