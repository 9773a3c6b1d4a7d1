/*
 * Plays one sound file through the backend's device, but works out by the window's clock how far
 * the sound has got, without asking the device. Open must succeed before anything sounds; with a
 * negative handle Play and Restart only raise their counters. Both then go through Resume, which
 * starts at the held position, or at 0 once the end is reached.
 */
#include "sound.h"

#include <algorithm>

#include "application.h"
#include "window.h"

namespace plat {

void SoundChannel::Open() {
  Close();
  AudioDevice& audio = window_.App().GetBackend().Audio();
  int length = 0;
  handle_ = audio.Load(FileName, &length);
  length_ = length;
  running_ = false;
  start_position_ = 0;
}

void SoundChannel::Close() {
  if (handle_ < 0) return;
  if (auto* app = Application::Current()) app->GetBackend().Audio().Unload(handle_);
  handle_ = -1;
  running_ = false;
}

int SoundChannel::Position() const {
  if (!running_) return start_position_;
  // Started from 200, 500 ms ago, with length 600: 700 is capped to 600, so Playing turns false.
  const std::int64_t p = start_position_ + (window_.Now() - started_at_);
  return int(std::min<std::int64_t>(p, length_));
}

bool SoundChannel::Playing() const { return running_ && Position() < length_; }

void SoundChannel::StartFrom(int position) {
  start_position_ = position;
  started_at_ = window_.Now();
  running_ = true;
  window_.App().GetBackend().Audio().Start(handle_, position);
}

void SoundChannel::Play() {
  ++plays_;
  Resume();
}

void SoundChannel::Restart() {
  ++restarts_;
  if (handle_ < 0) return;
  window_.App().GetBackend().Audio().Stop(handle_);
  running_ = false;
  start_position_ = 0;
  Resume();
}

void SoundChannel::Resume() {
  if (handle_ < 0) return;  // a channel that is not open stays silent
  if (Playing()) return;
  int pos = Position();
  if (pos >= length_) pos = 0;
  StartFrom(pos);
}

}  // namespace plat
