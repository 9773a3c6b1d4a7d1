// Between levels: the countdown after a won level, the restart after a
// lost game, and the end of the program after the last level.
#include <string>

#include "shell/Tarvok1_01.h"

void TTarvok::NextRoundTimer() {
  lblTime->Text = std::to_string(Countdown);
  if (Countdown <= 0) {
    // The referee has already raised the level and sent the formation home.
    lablevel->Text = "Level " + std::to_string(Level);
    e1->Visible = true;
    e2->Visible = true;
    e3->Visible = true;
    e4->Visible = true;
    e5->Visible = true;
    panwin->Visible = false;
    lose->Enabled = true;
    enemymove->Enabled = true;
    NextRound->Enabled = false;
  }
  Countdown = Countdown - 1;  // stands at -1 once the level has started
}

void TTarvok::btnloseClick() {
  lablevel->Text = "Level " + std::to_string(Level);
  lose->Enabled = true;
  e1->Visible = true;
  e2->Visible = true;
  e3->Visible = true;
  e4->Visible = true;
  e5->Visible = true;
  enemymove->Enabled = true;
  panlose->Visible = false;
}

void TTarvok::btnendClick() { Close(); }
