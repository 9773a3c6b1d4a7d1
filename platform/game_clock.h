// The loop on a game clock, for runs that are recorded or replayed: a
// backend that stands between the application and the real one.
//
// The simulator plays a run on a virtual clock: every tick runs at its own
// due instant, one instant after the other, and an input stamped T comes
// after the ticks due at T and before those due later. The real loop, left
// alone, reads the wall clock: a late round runs every overdue timer at
// once, in the order of the window's description rather than of their
// deadlines, Timer::Advance skips the ticks it missed, and a timer enabled
// by a late handler starts its period from the late instant. A file of wall
// times could not lead the simulator through that.
//
// So, while a run is recorded or replayed, the application reads the game
// clock instead (Now() here), and the game clock only ever stands at an
// instant the simulator would stand at:
// - A tick runs with the clock at its deadline, however late the wall clock
//   is: Wait() gives back each deadline that the wall clock has reached as
//   a round of its own, the earliest first. The round runs exactly the
//   ticks due at that instant, each advanced from its own deadline, so none
//   is skipped and every phase stays on the grid the simulator computes.
//   A late machine runs the ticks it missed in a burst (without painting
//   between them) and is back on time; input waits until it is. (So a
//   recorded game that was stopped for a while, a laptop's sleep, plays the
//   missed time at once, where the unrecorded game skips it.)
// - An input is stamped with the wall clock as the game clock counts it,
//   but never at or after the next deadline D that the loop has not run:
//   at min(wall, D - 1). It is handed to the loop at once, with the clock
//   at that stamp, so the handler's own reads of the clock (a timer it
//   enables starts its period there; a sound's position) see the stamp too.
//   The simulator, told "wait" up to the stamp, runs the same ticks before
//   it (all those due at or before it: the game had run all up to its last
//   deadline, and none is due between that and the stamp) and none after.
// - Nothing else moves the clock: a repaint, an exposed window, a wake-up
//   for nothing.
// The game's handlers read time only through this clock (timers'
// deadlines, sound positions), so the game goes through the same handler
// calls with the same values in both. The settled watching timers (see
// Timer::Watches), which the loop does not wake for, are looked at when the
// loop passes their deadline for another reason; wherever that happens,
// they land on the first instant of their grid after it, the same instant
// in both.
//
// Recording: the real backend's input goes to the game and to `taken`, with
// its stamp. Replaying: the input comes from `next` at its instants, the
// player's keys and clicks are ignored (closing the window still works), the
// ticks due up to each input (and up to the run's end) run first as above,
// and at the end of the run the game clock stands still.
#pragma once

#include <functional>
#include <optional>

#include "backend.h"

namespace plat {

class GameClock : public Backend {
 public:
  struct Timed {
    std::int64_t at;  // game clock, milliseconds
    Event event;
  };
  using Taken = std::function<void(const Event&, std::int64_t at)>;
  using Passed = std::function<void(std::int64_t at)>;
  using Source = std::function<std::optional<Timed>()>;

  explicit GameClock(Backend& real) : real_(real) {}

  // Every input the game takes is told to `taken` first, and every round
  // of ticks to `passed`.
  void Record(Taken taken, Passed passed) {
    taken_ = std::move(taken);
    passed_ = std::move(passed);
  }
  // The input comes from `next` instead, and the run goes on until the game
  // clock reaches `until` (its last `wait` may come after its last input);
  // `ended` is called once it has.
  void Replay(Source next, std::int64_t until, std::function<void()> ended) {
    next_ = std::move(next);
    until_ = until;
    ended_ = std::move(ended);
  }
  // Called when the loop has ended, while the window still stands.
  void OnLoopEnd(std::function<void()> f) { loop_end_ = std::move(f); }

  // The game clock; 0 until the loop first waits (the start-up runs at 0,
  // as in the simulator).
  std::int64_t Now() override { return now_; }
  std::int64_t NowMicros() override;
  // Input goes through Wait only, so that each event comes with the clock
  // where it belongs.
  std::optional<Event> Poll() override { return std::nullopt; }
  std::optional<Event> Wait(std::optional<std::int64_t> deadline) override;

  void ShowWindow(Window& w, const std::string& title) override { real_.ShowWindow(w, title); }
  void HideWindow() override { real_.HideWindow(); }
  void Retitle(const std::string& caption) override { real_.Retitle(caption); }
  // No frame while the game clock is behind: the ticks it missed come first.
  bool PaintsWhenIdle() const override;
  void Present(const Canvas& frame, std::span<const Rect> areas) override {
    real_.Present(frame, areas);
  }
  void OpenBox(const MessageBox& box) override { real_.OpenBox(box); }
  void CloseBox(int id) override { real_.CloseBox(id); }
  AudioDevice& Audio() override { return real_.Audio(); }
  void LoopEnded() override {
    if (loop_end_) loop_end_();
  }

  // The wall clock, counted as the game clock counts (from the first wait).
  std::int64_t WallNow() const;

 private:
  std::optional<Event> WaitRecording(std::optional<std::int64_t> deadline);
  std::optional<Event> WaitReplaying(std::optional<std::int64_t> deadline);

  Backend& real_;
  std::int64_t now_ = 0;
  std::optional<std::int64_t> start_;  // the real clock at game time 0
  Taken taken_;
  Passed passed_;
  Source next_;
  std::function<void()> ended_;
  std::function<void()> loop_end_;
  std::optional<Timed> pending_;
  std::int64_t until_ = 0;
  bool drained_ = false;  // `next` has no more
  bool over_ = false;     // and the clock has reached `until`
};

}  // namespace plat
