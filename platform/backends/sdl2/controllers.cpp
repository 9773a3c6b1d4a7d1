/*
 * Turns SDL's controller events into key presses and releases. Once Start has brought the
 * subsystem up, events given to Translate open pads, close them and append keys to the caller's
 * list. Each open pad is kept under its joystick instance id with the keys its buttons hold and
 * its stick's direction, so that a release is only sent for a press sent before.
 */
#include "controllers.h"

#include <SDL.h>

#include <algorithm>

namespace plat {

namespace {
constexpr int kTakeHold = 12000;  // of 32767: about a third of the way
constexpr int kLetGo = 8000;
}  // namespace

Controllers::~Controllers() { Stop(); }

void Controllers::Stop() {
  // Close reports the keys it lets go; on stopping, these releases are dropped.
  std::vector<Key> ignored;
  for (auto& [id, pad] : pads_) Close(pad, ignored);
  pads_.clear();
  // SDL counts the starts of a subsystem, so only a start made here is undone, and a second Stop
  // does nothing.
  if (started_) SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  started_ = false;
}

bool Controllers::Start() {
  if (started_) return true;
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) return false;
  started_ = true;
  return true;
}

bool Controllers::AnyWithoutDevice() const {
  return std::any_of(pads_.begin(), pads_.end(), [](const auto& p) { return p.second.is_virtual; });
}

int Controllers::ButtonKey(int b) {
  switch (b) {
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT: return 37;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: return 39;
    case SDL_CONTROLLER_BUTTON_A: return 32;
    case SDL_CONTROLLER_BUTTON_START: return 13;
    case SDL_CONTROLLER_BUTTON_LEFTSHOULDER:
    case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER: return 9;
    default: return 0;
  }
}

int Controllers::StickDirection(int value, int held) {
  // At 10000 a stick in the middle (held 0) stays at 0, since 12000 is not passed, while one held
  // right stays at 1, being still beyond 8000.
  const int zone = held != 0 ? kLetGo : kTakeHold;
  if (value < -zone) return -1;
  if (value > zone) return 1;
  return 0;
}

void Controllers::Close(Pad& pad, std::vector<Key>& keys) {
  // Whatever it held is let go, as a keyboard's keys would be on unplugging.
  for (int key : pad.held) keys.push_back({false, key});
  pad.held.clear();
  if (pad.stick != 0) keys.push_back({false, pad.stick < 0 ? 37 : 39});
  pad.stick = 0;
  if (pad.controller) SDL_GameControllerClose(pad.controller);
  pad.controller = nullptr;
}

bool Controllers::Translate(const SDL_Event& e, std::vector<Key>& keys, bool& changed) {
  switch (e.type) {
    case SDL_CONTROLLERDEVICEADDED: {
      changed = true;
      // Here `which` is a device index, good only for opening; in the other controller events it
      // is the instance id that keys pads_.
      const int index = e.cdevice.which;
      SDL_GameController* c = SDL_GameControllerOpen(index);
      if (!c) return true;
      const SDL_JoystickID id = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(c));
      if (pads_.count(id)) {  // told twice: it is open already
        // SDL counts the opens of a controller: this gives back the second one and leaves the pad
        // in pads_ open.
        SDL_GameControllerClose(c);
        return true;
      }
      Pad& pad = pads_[id];
      pad.controller = c;
      pad.is_virtual = SDL_JoystickIsVirtual(index);
      return true;
    }
    case SDL_CONTROLLERDEVICEREMOVED: {
      changed = true;
      auto it = pads_.find(e.cdevice.which);
      if (it != pads_.end()) {
        Close(it->second, keys);
        pads_.erase(it);
      }
      return true;
    }
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: {
      auto it = pads_.find(e.cbutton.which);
      const int key = ButtonKey(e.cbutton.button);
      if (it == pads_.end() || key == 0) return true;
      std::vector<int>& held = it->second.held;
      const bool down = e.type == SDL_CONTROLLERBUTTONDOWN;
      auto at = std::find(held.begin(), held.end(), key);
      if (down) {
        // Both shoulder buttons give 9, so a key can be listed twice; a release takes out one
        // entry.
        held.push_back(key);
      } else {
        if (at == held.end()) return true;  // pressed before the pad was opened
        held.erase(at);
      }
      keys.push_back({down, key});
      return true;
    }
    case SDL_CONTROLLERAXISMOTION: {
      auto it = pads_.find(e.caxis.which);
      if (it == pads_.end() || e.caxis.axis != SDL_CONTROLLER_AXIS_LEFTX) return true;
      Pad& pad = it->second;
      const int dir = StickDirection(e.caxis.value, pad.stick);
      if (dir == pad.stick) return true;
      // A stick thrown from left to right in one event sends 37 up, then 39 down, so both arrows
      // are never held by it at once.
      if (pad.stick != 0) keys.push_back({false, pad.stick < 0 ? 37 : 39});
      if (dir != 0) keys.push_back({true, dir < 0 ? 37 : 39});
      pad.stick = dir;
      return true;
    }
    case SDL_CONTROLLERDEVICEREMAPPED:
    case SDL_JOYDEVICEADDED:
    case SDL_JOYDEVICEREMOVED:
    case SDL_JOYAXISMOTION:
    case SDL_JOYBALLMOTION:
    case SDL_JOYHATMOTION:
    case SDL_JOYBUTTONDOWN:
    case SDL_JOYBUTTONUP:
    case SDL_JOYBATTERYUPDATED:
      return true;  // the same pads seen as joysticks: nothing more to do
    default:
      return false;
  }
}

}  // namespace plat
