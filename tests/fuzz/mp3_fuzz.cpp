// Fuzz target: opening a sound channel's file, with any bytes the file can
// hold; from memory, and through a file as the game's channels open theirs
// (short files decoded whole, long ones streamed), by the mixer the
// simulator uses.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/errors.h"
#include "platform/backends/sdl2/mixer_audio.h"

namespace {

plat::MixerAudio& Audio() {
  static plat::MixerAudio audio(false);
  return audio;
}

// Every sound is played from its start and from somewhere inside, as the
// channels do (without a device this changes nothing audible), then freed:
// the freed slot is the next one taken, so hours of this grow nothing.
void PlayAndFree(int handle, int length_ms) {
  if (handle != 0 || length_ms < 0) std::abort();
  Audio().Start(handle, 0);
  Audio().Start(handle, length_ms / 2);
  Audio().Stop(handle);
  Audio().Unload(handle);
}

const std::string& TempFile() {
  static const std::string path = "/tmp/meldra-fuzz-" + std::to_string(::getpid()) + ".mp3";
  return path;
}

// Writes the bytes, repeated until the file is at least `min_size` long.
void WriteFile(const std::uint8_t* data, std::size_t size, std::size_t min_size) {
  FILE* f = std::fopen(TempFile().c_str(), "wb");
  if (!f) std::abort();
  std::size_t written = 0;
  do {
    written += std::fwrite(data, 1, size, f);
  } while (size > 0 && written < min_size);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int length_ms = -1;
  try {
    const int handle = Audio().Decode({data, size}, &length_ms);
    PlayAndFree(handle, length_ms);
  } catch (const plat::SoundError&) {
    // The channel stays closed; any other exception is a fault.
  }
  // The file as it is, and repeated to the length the music is streamed
  // from.
  for (std::size_t min_size : {std::size_t(0), std::size_t(64 * 1024)}) {
    if (min_size && size == 0) break;
    WriteFile(data, size, min_size);
    length_ms = -1;
    try {
      const int handle = Audio().Load(TempFile(), &length_ms);
      PlayAndFree(handle, length_ms);
    } catch (const plat::SoundError&) {
    }
  }
  std::remove(TempFile().c_str());
  return 0;
}
