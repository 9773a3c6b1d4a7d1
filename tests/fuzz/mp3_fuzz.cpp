// Fuzz target: opening a sound channel's file, with any bytes the file can
// hold; decoded from memory by the mixer the simulator uses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/errors.h"
#include "platform/mixer_audio.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static plat::MixerAudio audio(false);
  try {
    int length_ms = -1;
    const int handle = audio.Decode({data, size}, &length_ms);
    // Every sound is played from its start and from somewhere inside, as
    // the channels do; without a device this changes nothing audible.
    if (handle < 0 || length_ms < 0) std::abort();
    audio.Start(handle, 0);
    audio.Start(handle, length_ms / 2);
    audio.Stop(handle);
    audio.Unload(handle);
    // The freed slot is the next one taken: hours of decoding grow nothing.
    if (handle != 0) std::abort();
  } catch (const plat::SoundError&) {
    // The channel stays closed; any other exception is a fault.
  }
  return 0;
}
