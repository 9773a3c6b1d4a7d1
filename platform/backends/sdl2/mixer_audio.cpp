#include "mixer_audio.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "audio_drivers.h"
#include "platform/errors.h"
#include "platform/program_file.h"
#include "platform/trace.h"

namespace plat {
namespace {

// Files this long and longer are streamed (the 30 s music: 240 KB of MP3,
// 5 MB once decoded, and tens of milliseconds of decoding at start-up); the
// short effects are decoded once, so that they start at once and overlap.
constexpr Sint64 kStreamFromBytes = 64 * 1024;

// The mixer on the dummy driver, for decoding where nothing is heard. It is
// opened once and stays open for the rest of the program: closing it waits
// two buffer lengths for a drain of silence, which every simulated game
// would pay again.
bool g_silent_open = false;

// A sound card's buffer: 1024 samples, 23 ms. The silent dummy device only
// decodes, so its thread may wake far less often: 4096 samples, 93 ms (the
// decoded samples do not depend on it).
bool OpenMixer(int samples = 1024) {
  return Mix_OpenAudioDevice(44100, AUDIO_S16SYS, 2, samples, nullptr,
                             SDL_AUDIO_ALLOW_FREQUENCY_CHANGE |
                                 SDL_AUDIO_ALLOW_CHANNELS_CHANGE) == 0;
}

// The channels' files are MP3 files, and they are decoded as nothing else.
// The mixer would otherwise look at the content and hand a file that is
// really FLAC, Ogg, MIDI, WAVE or a tracker module to that decoder, none of
// which the game needs (and one of which, libFLAC, leaks on some damaged
// files). A file counts as MP3 when it starts with an ID3v2 tag or with
// the sync word of an MPEG layer III frame: exactly what makes the mixer
// pick its MP3 decoder, so that a file let through here reaches that one
// decoder and no other.
constexpr char kNotMp3[] = "The file is not an MP3 sound";

bool StartsLikeMp3(const Uint8* head, std::size_t size) {
  if (size >= 3 && std::memcmp(head, "ID3", 3) == 0) return true;
  return size >= 2 && head[0] == 0xFF && (head[1] & 0xE6) == 0xE2;
}

// Looks at the first bytes of `rw` and goes back to where it was.
bool StartsLikeMp3(SDL_RWops* rw) {
  Uint8 head[3];
  const Sint64 at = SDL_RWtell(rw);
  const std::size_t got = SDL_RWread(rw, head, 1, sizeof head);
  SDL_RWseek(rw, at, RW_SEEK_SET);
  return StartsLikeMp3(head, got);
}

// Decodes the whole sound and closes the source; nullptr, with the reason
// in Mix_GetError, when it is no MP3 or does not decode. The mixer is not
// asked to close it: for some damaged files it returns without doing so,
// and the file would stay open.
Mix_Chunk* LoadAndClose(SDL_RWops* rw) {
  Mix_Chunk* chunk = nullptr;
  if (StartsLikeMp3(rw))
    chunk = Mix_LoadWAV_RW(rw, 0);
  else
    Mix_SetError("%s", kNotMp3);
  SDL_RWclose(rw);
  return chunk;
}

bool InitAudio(const char* driver, int samples = 1024) {
  if (g_silent_open) {
    Mix_CloseAudio();
    g_silent_open = false;
  }
  if (SDL_WasInit(SDL_INIT_AUDIO)) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  if (driver) SDL_SetHint(SDL_HINT_AUDIODRIVER, driver);
  return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0 && OpenMixer(samples);
}

// A device that is heard: the driver the player named in SDL_AUDIODRIVER
// (SDL lets the variable override any choice made here), or the first of
// SDL's that opens one.
bool OpenDevice() {
  if (std::getenv("SDL_AUDIODRIVER")) return InitAudio(nullptr);
  for (const std::string& driver : AudioDriversToTry())
    if (InitAudio(driver.c_str())) return true;
  return false;
}

bool OpenSilentMixer() {
  if (!g_silent_open) g_silent_open = InitAudio("dummy", 4096);
  return g_silent_open;
}

}  // namespace

MixerAudio::MixerAudio(bool use_device) {
  // Without a device the dummy driver still lets the mixer decode files.
  if (use_device && OpenDevice()) {
    opened_ = audible_ = true;
  } else {
    if (use_device) Mix_CloseAudio();
    opened_ = shared_ = OpenSilentMixer();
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
  if (shared_) return;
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
  Slot streamed;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    reason = std::strerror(EISDIR);
  } else if (SDL_RWops* rw = SDL_RWFromFile(path.c_str(), "rb")) {
    if (const Sint64 size = SDL_RWsize(rw);
        size >= kStreamFromBytes && size <= INT32_MAX && !Streams()) {
      if (OpenStreamed(rw, &streamed, &reason) && !streamed.music) {
        // Its length is known only once decoded: decoded after all.
        SDL_RWseek(streamed.source, 0, RW_SEEK_SET);
        chunk = LoadAndClose(streamed.source);
        streamed.source = nullptr;
        if (!chunk) reason = Mix_GetError();
      }
    } else {
      chunk = LoadAndClose(rw);
      if (!chunk) reason = Mix_GetError();
    }
  } else {
    reason = std::strerror(errno ? errno : ENOENT);
  }
  if (!chunk && !streamed.music) {
    // The file as the system writes names: media\music.mp3 on Windows.
    const std::string shown = std::filesystem::path(path).make_preferred().string();
    SoundError error("Cannot open \"" + shown + "\": " + reason);
    error.SetWhere(MELDRA_RETURN_ADDRESS());
    throw error;
  }
  int handle;
  if (streamed.music) {
    *length_ms = streamed.length_ms;
    handle = KeepStreamed(std::move(streamed));
  } else {
    handle = Keep(chunk, length_ms);
  }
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

bool MixerAudio::OpenStreamed(SDL_RWops* file_rw, Slot* slot, std::string* reason) {
  // The decoder checks the file's header as decoding the whole file would.
  if (!StartsLikeMp3(file_rw)) {
    SDL_RWclose(file_rw);
    *reason = kNotMp3;
    return false;
  }
  slot->source = file_rw;
  slot->music = Mix_LoadMUSType_RW(slot->source, MUS_MP3, 0);
  if (!slot->music) {
    *reason = Mix_GetError();
    SDL_RWclose(slot->source);
    slot->source = nullptr;
    return false;
  }
  // A damaged header may claim any length (found by the sound fuzzer: an
  // MP3 of 64 KB "lasting" weeks); what no int of milliseconds holds is
  // measured by decoding instead.
  if (const double seconds = Mix_MusicDuration(slot->music);
      seconds > 0 && seconds * 1000 < double(INT32_MAX)) {
    // As long as its decoded samples at the mixer's rate last.
    const long long frames = std::llround(seconds * frequency_);
    slot->length_ms = int(frames * 1000 / frequency_);
  } else {
    Mix_FreeMusic(slot->music);
    slot->music = nullptr;  // the file stays open, to be decoded
  }
  return true;
}

bool MixerAudio::Streams() const {
  for (const Slot& s : slots_)
    if (s.music) return true;
  return false;
}

int MixerAudio::FreeSlot() {
  // A slot freed by Unload is taken again, so that opening and closing
  // channels for hours does not add mixer channels.
  int handle = 0;
  while (handle < int(slots_.size()) && slots_[handle].Used()) ++handle;
  if (handle == int(slots_.size())) {
    slots_.push_back({});
    Mix_AllocateChannels(int(slots_.size()));
  }
  return handle;
}

int MixerAudio::KeepStreamed(Slot slot) {
  const int handle = FreeSlot();
  slots_[handle] = std::move(slot);
  return handle;
}

int MixerAudio::Keep(Mix_Chunk* chunk, int* length_ms) {
  const int handle = FreeSlot();
  slots_[handle] = {};
  slots_[handle].chunk = chunk;
  const long long frame = (long long)channels_ * bytes_per_sample_;
  *length_ms = int((long long)chunk->alen / frame * 1000 / frequency_);
  return handle;
}

void MixerAudio::Unload(int handle) {
  if (handle < 0 || handle >= int(slots_.size())) return;
  if (Slot& s = slots_[handle]; s.music) {
    Mix_FreeMusic(s.music);  // halted first when it plays
    SDL_RWclose(s.source);
    s = {};
    return;
  }
  if (!slots_[handle].chunk) return;
  Mix_HaltChannel(handle);
  Mix_FreeChunk(slots_[handle].chunk);
  delete slots_[handle].tail;  // a view: it owns no samples
  slots_[handle] = {};
}

void MixerAudio::Start(int handle, int from_ms) {
  if (!audible_ || handle < 0 || handle >= int(slots_.size())) return;
  Slot& s = slots_[handle];
  if (s.music) {
    if (from_ms >= s.length_ms) return;
    Mix_PlayMusic(s.music, 1);
    if (from_ms > 0) Mix_SetMusicPosition(from_ms / 1000.0);
    return;
  }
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
  if (!audible_ || handle < 0 || handle >= int(slots_.size())) return;
  if (slots_[handle].music)
    Mix_HaltMusic();
  else
    Mix_HaltChannel(handle);
}

}  // namespace plat
