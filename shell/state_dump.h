// The running game's state as one JSON object: the clock, title, caption,
// whether the window is shown, the focus, the game-state variables, every
// element's properties and the open boxes. The simulator's `dump` prints it;
// a recorded run ends with it, so that a replay can be held to it.
#pragma once

#include <nlohmann/json.hpp>

nlohmann::json GameState();
