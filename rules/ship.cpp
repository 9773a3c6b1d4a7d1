// The ship: the arrow keys choose a direction and start the `move` timer,
// which moves the ship 15 pixels a tick until an arrow key is released.
#include "shell/Tarvok1_01.h"

namespace {
constexpr std::uint16_t kLeftArrow = 37;
constexpr std::uint16_t kRightArrow = 39;
}  // namespace

void TTarvok::FormKeyDown(std::uint16_t Key) {
  if (Key == kLeftArrow) {
    Direction = "left";
    move->Enabled = true;
  }
  if (Key == kRightArrow) {
    Direction = "right";
    move->Enabled = true;
  }
  FireKeyDown(Key);
}

void TTarvok::FormKeyUp(std::uint16_t Key) {
  if (Key == kLeftArrow) move->Enabled = false;
  if (Key == kRightArrow) move->Enabled = false;
}

void TTarvok::moveTimer() {
  // The bounds are tested at the gun before the step, so the ship stops
  // one step past them: at -82 on the left and 338 on the right.
  if (ship->Left + GunOffset > 10 && Direction == "left")
    ship->Left = ship->Left - 15;
  if (ship->Left + GunOffset < 420 && Direction == "right")
    ship->Left = ship->Left + 15;
}
