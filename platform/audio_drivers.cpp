/*
 * Lists SDL's compiled-in audio drivers in SDL's own order, leaving out those that play nothing
 * audible and, after a trial open, ALSA when its device fails.
 */
#include "audio_drivers.h"

#include <SDL.h>

#include <cstdlib>
#include <cstring>

#ifdef MELDRA_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

namespace plat {

#ifdef MELDRA_HAVE_ALSA
namespace {
void Quiet(const char*, int, const char*, int, const char*, ...) {}
}  // namespace

bool AlsaDeviceOpens() {
  const char* device = std::getenv("AUDIODEV");
  if (!device || !*device) device = "default";
  snd_lib_error_set_handler(Quiet);
  snd_pcm_t* pcm = nullptr;
  // Non-blocking, so a device in use fails at once instead of holding up the caller.
  const bool opens = snd_pcm_open(&pcm, device, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) == 0;
  if (opens) snd_pcm_close(pcm);
  // Null puts ALSA's default error printing back.
  snd_lib_error_set_handler(nullptr);
  return opens;
}
#else
bool AlsaDeviceOpens() { return true; }  // SDL finds out itself
#endif

std::vector<std::string> AudioDriversToTry() {
  std::vector<std::string> names;
  for (int i = 0; i < SDL_GetNumAudioDrivers(); ++i) {
    const char* name = SDL_GetAudioDriver(i);
    // These two succeed without a sound card.
    if (!name || !std::strcmp(name, "dummy") || !std::strcmp(name, "disk")) continue;
    if (!std::strcmp(name, "alsa") && !AlsaDeviceOpens()) continue;
    names.emplace_back(name);
  }
  return names;
}

}  // namespace plat
