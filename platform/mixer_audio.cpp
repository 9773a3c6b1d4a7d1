#include "mixer_audio.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "errors.h"
#include "trace.h"

namespace plat {
namespace {

bool OpenMixer() {
  return Mix_OpenAudioDevice(44100, AUDIO_S16SYS, 2, 1024, nullptr,
                             SDL_AUDIO_ALLOW_FREQUENCY_CHANGE |
                                 SDL_AUDIO_ALLOW_CHANNELS_CHANGE) == 0;
}

// Decodes the whole sound and closes the source. The mixer is not asked to
// close it: for some damaged files it returns without doing so, and the
// file would stay open.
Mix_Chunk* LoadAndClose(SDL_RWops* rw) {
  Mix_Chunk* chunk = Mix_LoadWAV_RW(rw, 0);
  SDL_RWclose(rw);
  return chunk;
}

bool InitAudio(const char* driver) {
  if (SDL_WasInit(SDL_INIT_AUDIO)) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  if (driver) SDL_SetHint(SDL_HINT_AUDIODRIVER, driver);
  return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0 && OpenMixer();
}

}  // namespace

MixerAudio::MixerAudio(bool use_device) {
  // Without a device the dummy driver still lets the mixer decode files.
  if (use_device && InitAudio(nullptr)) {
    opened_ = audible_ = true;
  } else {
    if (use_device) Mix_CloseAudio();
    opened_ = InitAudio("dummy");
  }
  if (!opened_) return;
  Uint16 format = 0;
  Mix_QuerySpec(&frequency_, &format, &channels_);
  bytes_per_sample_ = SDL_AUDIO_BITSIZE(format) / 8;
  if (!audible_) Mix_Pause(-1);
  if (trace::on.first_frame) trace::Phase("audio-open", audible_ ? "device" : "silent");
}

MixerAudio::~MixerAudio() {
  for (int i = 0; i < int(slots_.size()); ++i) Unload(i);
  if (opened_) Mix_CloseAudio();
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

int MixerAudio::Load(const std::string& path, int* length_ms) {
  if (!opened_) throw SoundError("The sound system could not be started: " +
                                 std::string(SDL_GetError()));
  // Opened here rather than by the mixer, so that a missing file is
  // reported with the system's reason.
  std::string reason;
  Mix_Chunk* chunk = nullptr;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    reason = std::strerror(EISDIR);
  } else if (SDL_RWops* rw = SDL_RWFromFile(path.c_str(), "rb")) {
    chunk = LoadAndClose(rw);
    if (!chunk) reason = Mix_GetError();
  } else {
    reason = std::strerror(errno ? errno : ENOENT);
  }
  if (!chunk) {
    SoundError error("Cannot open \"" + path + "\": " + reason);
    error.SetWhere(__builtin_return_address(0));
    throw error;
  }
  const int handle = Keep(chunk, length_ms);
  if (trace::on.first_frame) trace::Phase("sound-loaded", path.c_str());
  return handle;
}

int MixerAudio::Decode(std::span<const std::uint8_t> bytes, int* length_ms) {
  if (!opened_) throw SoundError("The sound system could not be started: " +
                                 std::string(SDL_GetError()));
  if (bytes.size() > std::size_t(INT32_MAX)) throw SoundError("The sound is too long");
  SDL_RWops* rw = SDL_RWFromConstMem(bytes.data(), int(bytes.size()));
  Mix_Chunk* chunk = rw ? LoadAndClose(rw) : nullptr;
  if (!chunk) throw SoundError(Mix_GetError());
  return Keep(chunk, length_ms);
}

int MixerAudio::Keep(Mix_Chunk* chunk, int* length_ms) {
  // A slot freed by Unload is taken again, so that opening and closing
  // channels for hours does not add mixer channels.
  int handle = 0;
  while (handle < int(slots_.size()) && slots_[handle].chunk) ++handle;
  if (handle == int(slots_.size())) {
    slots_.push_back({});
    Mix_AllocateChannels(int(slots_.size()));
  }
  slots_[handle] = {chunk, nullptr};
  const long long frame = (long long)channels_ * bytes_per_sample_;
  *length_ms = int((long long)chunk->alen / frame * 1000 / frequency_);
  return handle;
}

void MixerAudio::Unload(int handle) {
  if (handle < 0 || handle >= int(slots_.size()) || !slots_[handle].chunk) return;
  Mix_HaltChannel(handle);
  Mix_FreeChunk(slots_[handle].chunk);
  delete slots_[handle].tail;  // a view: it owns no samples
  slots_[handle] = {};
}

void MixerAudio::Start(int handle, int from_ms) {
  if (!audible_ || handle < 0 || handle >= int(slots_.size())) return;
  Slot& s = slots_[handle];
  if (!s.chunk) return;
  Mix_HaltChannel(handle);
  Mix_Chunk* play = s.chunk;
  if (from_ms > 0) {
    const long long frame = (long long)channels_ * bytes_per_sample_;
    const long long offset = (long long)from_ms * frequency_ / 1000 * frame;
    if (offset >= s.chunk->alen) return;
    if (!s.tail) s.tail = new Mix_Chunk{};
    *s.tail = Mix_Chunk{0, s.chunk->abuf + offset, Uint32(s.chunk->alen - offset),
                        Uint8(s.chunk->volume)};
    play = s.tail;
  }
  Mix_PlayChannel(handle, play, 0);
}

void MixerAudio::Stop(int handle) {
  if (audible_ && handle >= 0 && handle < int(slots_.size())) Mix_HaltChannel(handle);
}

}  // namespace plat
