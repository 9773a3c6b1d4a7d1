// Which of SDL's sound drivers to try for a device that is heard.
#pragma once

#include <string>
#include <vector>

namespace plat {

// SDL's drivers in SDL's own order, without its silent ones ("dummy",
// "disk"), and without ALSA when ALSA's default device does not open (nor
// sndio then, unless its own server runs).
// SDL would otherwise settle on ALSA as soon as its library loads, fail to
// open the device, and on giving up wait up to 100 ms for ALSA's hot-plug
// thread: a tenth of a second of every start on a machine without sound.
std::vector<std::string> AudioDriversToTry();

// Whether ALSA's default playback device (or $AUDIODEV, as SDL picks it)
// opens; ALSA's complaints on the way are kept off the terminal.
bool AlsaDeviceOpens();

// Asks AlsaDeviceOpens once for the rest of the run, on the calling thread,
// so that the answer is there when AudioDriversToTry wants it (which waits
// for it if the question is still open). The probe goes through ALSA's
// configuration and, where ALSA plays through a sound server, to that
// server: 5 to 10 ms that need nothing of SDL.
void ProbeAlsaDevice();

}  // namespace plat
