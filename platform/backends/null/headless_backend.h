// The backend without a screen: a virtual millisecond clock starting at 0,
// input fed by the caller (the simulator's script, or a test), no window,
// no audio device. Sound files are still decoded so that a bad one fails
// exactly as in the game; their positions advance with the virtual clock.
#pragma once

#include <deque>
#include <functional>
#include <memory>

#include "platform/backend.h"
#include "platform/backends/sdl2/mixer_audio.h"

namespace plat {

// Thrown out of the loop when the feeder has nothing more to say.
struct EndOfInput {};

class HeadlessBackend : public Backend {
 public:
  // Called whenever the loop would wait with no input queued and no pending
  // advance of the clock; it queues events, advances the clock, or
  // inspects the game. Returns false at the end of its input.
  using Feeder = std::function<bool(HeadlessBackend&)>;
  explicit HeadlessBackend(Feeder feeder);
  ~HeadlessBackend() override;

  void Queue(Event e) { queue_.push_back(std::move(e)); }
  // The clock moves on by `ms`, running every tick that falls due.
  void Advance(std::int64_t ms) { advance_to_ = now_ + ms; }

  // `watch` is called each time the loop comes to wait: after every input
  // it took and every round of ticks, before the clock moves on.
  void Watch(std::function<void()> watch) { watch_ = std::move(watch); }

  // `ended` is called when the loop has ended, the window still standing.
  void OnLoopEnd(std::function<void()> ended) { loop_ended_ = std::move(ended); }
  void LoopEnded() override {
    if (loop_ended_) loop_ended_();
  }

  bool WindowShown() const { return shown_; }

  std::int64_t Now() override { return now_; }
  std::optional<Event> Poll() override;
  std::optional<Event> Wait(std::optional<std::int64_t> deadline) override;
  void ShowWindow(Window&, const std::string&) override { shown_ = true; }
  void HideWindow() override { shown_ = false; }
  bool PaintsWhenIdle() const override { return false; }
  void Present(const Canvas&, std::span<const Rect>) override {}
  void OpenBox(const MessageBox&) override {}
  void CloseBox(int) override {}
  AudioDevice& Audio() override;

 private:
  Feeder feeder_;
  std::function<void()> watch_;
  std::function<void()> loop_ended_;
  std::deque<Event> queue_;
  std::int64_t now_ = 0;
  std::optional<std::int64_t> advance_to_;
  bool shown_ = false;
  std::unique_ptr<MixerAudio> audio_;
};

}  // namespace plat
