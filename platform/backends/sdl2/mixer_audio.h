// Sound through SDL_mixer: each channel's file decoded once into memory and
// played on a mixer channel of its own; a long sound (the music) is instead
// streamed from its file, which stays open, while it plays.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/sound.h"

struct Mix_Chunk;
struct _Mix_Music;
struct SDL_RWops;

namespace plat {

class MixerAudio : public AudioDevice {
 public:
  // With `use_device` false (the simulator), or when no audio device can be
  // opened, files are still decoded but nothing is heard.
  explicit MixerAudio(bool use_device);
  ~MixerAudio() override;

  bool Audible() const { return audible_; }

  int Load(const std::string& path, int* length_ms) override;
  // Decodes a sound held in memory as Load decodes a file; throws
  // SoundError with the mixer's reason.
  int Decode(std::span<const std::uint8_t> bytes, int* length_ms);
  void Unload(int handle) override;
  void Start(int handle, int from_ms) override;
  void Stop(int handle) override;

 private:
  struct Slot {
    Mix_Chunk* chunk = nullptr;
    Mix_Chunk* tail = nullptr;  // a view from mid-sound, when played from there
    _Mix_Music* music = nullptr;     // a streamed sound, instead of the chunk
    SDL_RWops* source = nullptr;     // the open file it is streamed from
    int length_ms = 0;
    bool Used() const { return chunk || music; }
  };
  // Keeps a decoded sound in the first free slot; returns its handle.
  int Keep(Mix_Chunk* chunk, int* length_ms);
  // The same for a sound to stream.
  int KeepStreamed(Slot slot);
  int FreeSlot();
  // Opens a long sound's file for streaming; the slot takes the file.
  // False, with the reason, when the decoder rejects it (the file is
  // closed); true without `music` when only decoding can tell its length
  // (the file is left open in `source`).
  bool OpenStreamed(SDL_RWops* file_rw, Slot* slot, std::string* reason);
  bool Streams() const;
  bool opened_ = false;
  bool shared_ = false;  // the silent mixer, which stays open
  bool audible_ = false;
  int frequency_ = 44100;
  int channels_ = 2;
  int bytes_per_sample_ = 2;
  std::vector<Slot> slots_;
};

}  // namespace plat
