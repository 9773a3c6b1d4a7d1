// How the game's sound stream is named on the desktop's sound server, so
// that its volume control shows "Meldra-Tarvok" with the game's icon.
#pragma once

namespace plat {

// Before SDL's sound starts: the application's and stream's names and the
// stream's role for SDL's drivers, and the icon, which SDL 2.26 does not
// pass on, for PulseAudio (and PipeWire's PulseAudio server) through
// PULSE_PROP, where a player's own settings stay. Changes the environment:
// call it before other threads may read it.
void NameForSoundServer(const char* app_name, const char* icon_name);

}  // namespace plat
