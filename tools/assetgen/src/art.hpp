// The game's pictures, painted from code.
#pragma once

#include <vector>

#include "core.hpp"

namespace ag {

constexpr int kSpaceW = 441, kSpaceH = 537;
constexpr int kEnemyW = 50, kEnemyH = 75;
constexpr int kShipW = 178, kShipH = 153;
constexpr int kShotW = 9, kShotH = 19;
constexpr int kEnemyCount = 5;

// Background colour of the enemy sprites, close to the deep space behind them.
inline Col enemyBackground() { return rgb(5, 5, 15); }
// The ship's dark outline; its antialiased rim fades into this.
inline Col shipInk() { return rgb(10, 12, 26); }

std::vector<Col> drawSpace();
std::vector<Col> drawEnemy(int index);  // 0..4, opaque
std::vector<Col> drawShot();            // opaque on black
// The player's ship on a transparent canvas of w x h pixels, fitted to it.
std::vector<Col> drawShip(int w, int h, bool fitSquare);

}  // namespace ag
