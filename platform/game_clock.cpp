#include "game_clock.h"

#include <algorithm>

#include "application.h"

namespace plat {

std::int64_t GameClock::WallNow() const { return start_ ? real_.Now() - *start_ : 0; }

std::int64_t GameClock::NowMicros() {
  return start_ ? real_.NowMicros() - *start_ * 1000 : now_ * 1000;
}

bool GameClock::PaintsWhenIdle() const {
  if (!real_.PaintsWhenIdle()) return false;
  const Application* app = Application::Current();
  if (!app || !start_ || over_) return true;
  const std::optional<std::int64_t> next = app->NextDeadline();
  return !next || *next > WallNow();
}

std::optional<Event> GameClock::Wait(std::optional<std::int64_t> deadline) {
  // The game clock starts when the loop first waits: the window is built
  // and FormCreate has run, at 0, as in the simulator.
  if (!start_) start_ = real_.Now();
  return next_ ? WaitReplaying(deadline) : WaitRecording(deadline);
}

std::optional<Event> GameClock::WaitRecording(std::optional<std::int64_t> deadline) {
  for (;;) {
    // A deadline the wall clock has reached is a round of its own, at its
    // own instant, before any input: the loop asks again with the next
    // deadline once its ticks have run.
    if (deadline && *deadline <= WallNow()) {
      now_ = std::max(now_, *deadline);
      if (passed_) passed_(now_);
      return std::nullopt;
    }
    std::optional<Event> ev = real_.Wait(deadline ? std::optional(*deadline + *start_) : std::nullopt);
    if (!ev) continue;  // the deadline, or a wake-up for nothing: look again
    if (ev->type == Event::Expose) return ev;  // a repaint; no input
    // Before the deadline not yet run (and never before an instant the
    // clock has already shown), so that the simulator, waiting up to the
    // stamp, runs the same ticks before the input and none after it.
    std::int64_t at = WallNow();
    if (deadline) at = std::min(at, *deadline - 1);
    now_ = std::max(now_, at);
    if (taken_) taken_(*ev, now_);
    return ev;
  }
}

std::optional<Event> GameClock::WaitReplaying(std::optional<std::int64_t> deadline) {
  for (;;) {
    if (!pending_ && !drained_) {
      pending_ = next_();
      drained_ = !pending_;
    }
    std::optional<std::int64_t> wake;  // none: the run is over, the game stands still
    if (!over_) {
      // As the simulator has it: the ticks due at or before the input's
      // instant (or the run's end) first, then the input, with the clock
      // at its instant.
      const std::int64_t at = pending_ ? pending_->at : std::max(until_, now_);
      if (deadline && *deadline <= at) {
        if (*deadline <= WallNow()) {
          now_ = std::max(now_, *deadline);
          return std::nullopt;
        }
        wake = *deadline;
      } else if (at <= WallNow()) {
        now_ = std::max(now_, at);
        if (pending_) {
          Event ev = std::move(pending_->event);
          pending_.reset();
          return ev;
        }
        over_ = true;
        if (ended_) ended_();
        continue;
      } else {
        wake = at;
      }
    }
    std::optional<Event> ev = real_.Wait(wake ? std::optional(*wake + *start_) : std::nullopt);
    // The player's own input is not the run's; closing the window still
    // ends the program.
    if (ev && (ev->type == Event::Close || ev->type == Event::Expose)) return ev;
  }
}

}  // namespace plat
