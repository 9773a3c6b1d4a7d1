// Shots: space fires from the ship's gun into the first free of three
// slots; the `shot` timer lifts every flying shot 5 pixels a tick.
#include "shell/Tarvok1_01.h"

namespace {
constexpr std::uint16_t kSpace = 32;
}  // namespace

void TTarvok::FireKeyDown(std::uint16_t Key) {
  // No firing while the won-level or lost-game panel is up; the end panel
  // does not stop it.
  if (panwin->Visible || panlose->Visible) return;
  if (Key != kSpace) return;
  plat::Image* picture;
  Bool32* flying;
  if (!Shot1Flying) {
    picture = shot1;
    flying = &Shot1Flying;
  } else if (!Shot2Flying) {
    picture = shot2;
    flying = &Shot2Flying;
  } else if (!Shot3Flying) {
    picture = shot3;
    flying = &Shot3Flying;
  } else {
    return;  // all three in the air
  }
  picture->Top = 385;
  picture->Left = ship->Left + GunOffset;
  *flying = kTrue;
  pfire->Restart();
  picture->Visible = true;
  shot->Enabled = true;
}

void TTarvok::shotTimer() {
  // The flag alone decides: a shot already hidden by a hit rises on until
  // the referee frees its slot.
  if (Shot1Flying) shot1->Top = shot1->Top - 5;
  if (Shot2Flying) shot2->Top = shot2->Top - 5;
  if (Shot3Flying) shot3->Top = shot3->Top - 5;
}
