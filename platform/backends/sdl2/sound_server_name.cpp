/*
 * Sets SDL's audio hints and adds an icon to PULSE_PROP, keeping what that variable already holds.
 */
#include "sound_server_name.h"

#include <SDL.h>

#include <cstdlib>
#include <string>

namespace plat {

void NameForSoundServer(const char* app_name, const char* icon_name) {
  SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, app_name);
  SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, app_name);
  SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_ROLE, "game");
  // libpulse adds the properties in PULSE_PROP to every client's own.
  std::string props;
  if (const char* set = SDL_getenv("PULSE_PROP")) props = set;
  if (props.find("application.icon_name") != std::string::npos) return;
  if (!props.empty()) props += ' ';
  props += std::string("application.icon_name='") + icon_name + "'";
  // Overwriting loses nothing, as props starts with the old value; with 0 a variable already set
  // would not gain the icon.
  SDL_setenv("PULSE_PROP", props.c_str(), 1);
}

}  // namespace plat
