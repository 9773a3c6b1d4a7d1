// The enemy formation: five pictures marching left, down, right, down, one
// move per tick of `enemymove`, whose interval is the level's speed.
#include "shell/Tarvok1_01.h"

void TTarvok::enemymoveTimer() {
  // Keeps the music going: once it has ended it starts over here.
  bgmusic->Play();
  plat::Image* const formation[] = {e1, e2, e3, e4, e5};
  // Hidden (destroyed) enemies move too, so the five keep their spacing.
  switch (MarchPhase) {
    case 1:
      for (plat::Image* e : formation) e->Left = e->Left - MarchStep;
      MarchPhase = 2;
      break;
    case 2:
      for (plat::Image* e : formation) e->Top = e->Top + MarchStep;
      MarchPhase = 3;
      break;
    case 3:
      for (plat::Image* e : formation) e->Left = e->Left + MarchStep;
      MarchPhase = 4;
      break;
    case 4:
      for (plat::Image* e : formation) e->Top = e->Top + MarchStep;
      MarchPhase = 1;
      break;
    default:  // before FormCreate has set a phase nothing moves
      break;
  }
}

// The formation's home: alternately low (top 48) and high (top 8), 80
// pixels apart from 40. The phase and the visibility are left alone.
void TTarvok::RestoreHomePositions() {
  plat::Image* const formation[] = {e1, e2, e3, e4, e5};
  int left = 40;
  for (int i = 0; i < 5; ++i) {
    formation[i]->Top = i % 2 == 0 ? 48 : 8;
    formation[i]->Left = left;
    left = formation[i]->Left + 80;
  }
}
