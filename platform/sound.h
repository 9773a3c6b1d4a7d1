// Sound channels: an element bound to one sound file, with the two
// operations the game uses, Play and Restart.
#pragma once

#include <cstdint>
#include <string>

#include "elements.h"

namespace plat {

// What a backend offers for sound. Load decodes a file (throwing
// SoundError with the sound library's own text); Start and Stop are
// silent where there is no device.
class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // Returns a handle; `length_ms` receives the sound's length.
  virtual int Load(const std::string& path, int* length_ms) = 0;
  virtual void Unload(int handle) = 0;
  virtual void Start(int handle, int from_ms) = 0;
  virtual void Stop(int handle) = 0;
};

class SoundChannel : public Element {
 public:
  SoundChannel(Window& w, std::string name, Element* parent)
      : Element(w, std::move(name), Kind::Sound, parent) {}
  ~SoundChannel() override { Close(); }

  std::string FileName;

  // Opens the file; throws SoundError when it cannot be opened or decoded.
  void Open();
  void Close();

  // Plays from the current position and returns at once; at the end of the
  // sound it rewinds first; while playing it leaves the sound alone.
  void Play();
  // Rewinds to the beginning, then plays.
  void Restart();

  bool IsOpen() const { return handle_ >= 0; }
  bool Playing() const;
  int Position() const;
  int Length() const { return length_; }
  int Plays() const { return plays_; }
  int Restarts() const { return restarts_; }

  void Changing() override {}
  void Changed() override {}

 private:
  void Resume();
  void StartFrom(int position);

  int handle_ = -1;
  int length_ = 0;
  bool running_ = false;        // started and not yet rewound
  int start_position_ = 0;      // where it was started from
  std::int64_t started_at_ = 0; // clock when it was started
  int plays_ = 0;
  int restarts_ = 0;
};

}  // namespace plat
