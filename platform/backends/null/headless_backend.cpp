#include "headless_backend.h"

namespace plat {

HeadlessBackend::HeadlessBackend(Feeder feeder) : feeder_(std::move(feeder)) {}

HeadlessBackend::~HeadlessBackend() = default;

AudioDevice& HeadlessBackend::Audio() {
  if (!audio_) audio_ = std::make_unique<MixerAudio>(false);
  return *audio_;
}

std::optional<Event> HeadlessBackend::Poll() {
  if (queue_.empty()) return std::nullopt;
  Event e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

std::optional<Event> HeadlessBackend::Wait(std::optional<std::int64_t> deadline) {
  if (watch_) watch_();
  for (;;) {
    if (auto e = Poll()) return e;
    if (advance_to_) {
      if (deadline && *deadline <= *advance_to_) {
        now_ = std::max(now_, *deadline);
        return std::nullopt;  // a tick falls due on the way
      }
      now_ = *advance_to_;
      advance_to_.reset();
      continue;
    }
    if (!feeder_ || !feeder_(*this)) throw EndOfInput{};
    // What the feeder did may have moved a deadline: back to the loop,
    // which asks again with the deadline as it is now.
    return std::nullopt;
  }
}

}  // namespace plat
