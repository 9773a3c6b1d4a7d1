// The program entry, shared by the game and the simulator.
#pragma once

#include "platform/backend.h"

// Runs the game on `backend` and returns the program's exit code.
int Tarvok1_1(plat::Backend& backend);
