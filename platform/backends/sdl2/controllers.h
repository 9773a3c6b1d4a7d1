// Game controllers, through SDL's game-controller API (its database of
// mappings, so that any pad it knows has the same buttons): every pad that
// is plugged in, before the start or while the game runs, stands in for the
// keys. The D-pad's left and right and the left stick are the arrow keys
// (the stick with a dead zone, its return to the middle the key's release),
// the south face button (A) is space, Start is Enter, the shoulder buttons
// are Tab.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

union SDL_Event;
struct _SDL_GameController;

namespace plat {

class Controllers {
 public:
  Controllers() = default;
  ~Controllers();
  Controllers(const Controllers&) = delete;
  Controllers& operator=(const Controllers&) = delete;

  // Starts SDL's game-controller subsystem; the pads already plugged in
  // arrive as events. False when it cannot start (the game goes on without).
  bool Start();
  // Closes the pads and the subsystem (before SDL_Quit).
  void Stop();
  bool Started() const { return started_; }
  int Count() const { return int(pads_.size()); }
  // Whether a pad is open that no device file announces (SDL's virtual
  // ones): its state is only seen when SDL is asked.
  bool AnyWithoutDevice() const;

  struct Key {
    bool down;
    int key;  // virtual-key code
  };
  // The key presses and releases a controller event stands for, added to
  // `keys`; false when `e` is not a controller's event. `changed` is set
  // when a pad came or went.
  bool Translate(const SDL_Event& e, std::vector<Key>& keys, bool& changed);

  // The key a button stands for (0: none), and the stick's direction from
  // its position, with the dead zone: -1 left, 0 middle, 1 right; `held`
  // the direction before (a stick held past the zone lets go a little
  // nearer the middle than it takes hold, so that it does not chatter).
  static int ButtonKey(int sdl_button);
  static int StickDirection(int value, int held);

 private:
  struct Pad {
    _SDL_GameController* controller = nullptr;
    bool is_virtual = false;
    int stick = 0;
    std::vector<int> held;  // keys its buttons hold down
  };
  void Close(Pad& pad, std::vector<Key>& keys);

  bool started_ = false;
  std::map<std::int32_t, Pad> pads_;  // by joystick instance
};

}  // namespace plat
