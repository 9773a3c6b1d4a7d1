#include "audio_drivers.h"

#include <SDL.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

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
  const bool opens = snd_pcm_open(&pcm, device, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) == 0;
  if (opens) snd_pcm_close(pcm);
  snd_lib_error_set_handler(nullptr);
  return opens;
}
#else
bool AlsaDeviceOpens() { return true; }  // SDL finds out itself
#endif

namespace {

std::once_flag g_probed;
bool g_alsa_opens = false;

// sndio's server, where one runs, listens on a socket in /tmp/sndio.
bool SndioServerListens() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp/sndio", ec))
    if (entry.path().filename().string().starts_with("sock")) return true;
  return false;
}

}  // namespace

void ProbeAlsaDevice() {
  std::call_once(g_probed, [] { g_alsa_opens = AlsaDeviceOpens(); });
}

std::vector<std::string> AudioDriversToTry() {
  std::vector<std::string> names;
  ProbeAlsaDevice();
  const bool alsa = g_alsa_opens;
  for (int i = 0; i < SDL_GetNumAudioDrivers(); ++i) {
    const char* name = SDL_GetAudioDriver(i);
    if (!name || !std::strcmp(name, "dummy") || !std::strcmp(name, "disk")) continue;
    if (!std::strcmp(name, "alsa") && !alsa) continue;
    // Without its server, sndio plays through that same ALSA device (and
    // says so on the terminal when it cannot).
    if (!std::strcmp(name, "sndio") && !alsa && !SndioServerListens()) continue;
    names.emplace_back(name);
  }
  return names;
}

}  // namespace plat
