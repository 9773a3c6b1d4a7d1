// The game window TTarvok: its elements, the game-state variables and the
// handlers. The handlers themselves live in rules/, one file per topic.
#pragma once

#include <cstdint>
#include <string>

#include "platform/application.h"
#include "platform/elements.h"
#include "platform/sound.h"
#include "platform/window.h"

// 32-bit boolean: zero is false; true is stored with all bits set, and any
// non-zero value counts as true.
using Bool32 = std::int32_t;
constexpr Bool32 kTrue = -1;
constexpr Bool32 kFalse = 0;

// The game-state variables: one set for the program, beside the window.
extern std::int32_t GunOffset;     // ship's Left to a new shot's Left
extern std::int32_t Score;         // points of the current game
extern std::int32_t PointsPerHit;  // always 10 x Level
extern std::int32_t MarchPhase;    // next formation move, 1 to 4
extern std::int32_t Level;         // 11 once the last level is won
extern std::int32_t MarchStep;     // pixels per formation move
extern std::int32_t Countdown;     // next value the countdown shows
extern std::string Direction;      // "left" or "right": the arrow pressed last
extern Bool32 Shot1Flying, Shot2Flying, Shot3Flying;

// Back to the values before the window is created: zero and empty.
void ResetGameState();

class TTarvok : public plat::Window {
 public:
  // Builds the window from its description, opens the sound channels,
  // becomes the main window and runs FormCreate. Throws when a sound
  // channel cannot open its file.
  explicit TTarvok(plat::Application& app);
  ~TTarvok() override;

  // Pictures, shapes and labels on the window, in stacking order.
  plat::Image* space;
  plat::Image *e1, *e2, *e3, *e4, *e5;
  plat::Image* ship;
  plat::Shape* deadline;
  plat::Image *shot1, *shot2, *shot3;
  plat::Label *lablevel, *Label9;
  // The lost-game panel.
  plat::Panel* panlose;
  plat::Label *Label3, *Label5, *Label6, *labscore2;
  plat::Button* btnlose;
  // The won-level panel.
  plat::Panel* panwin;
  plat::Label *Label1, *Label2, *labscore, *Label4, *lblTime;
  // The end-of-game panel.
  plat::Panel* panend;
  plat::Label *Label7, *Label8;
  plat::Button* btnend;
  // Sound channels.
  plat::SoundChannel *bgmusic, *ebang, *pfire;
  // Timers, in the order their ticks run when due together.
  plat::Timer *enemymove, *shot, *lose, *move, *NextRound;

  // Start-up (shell/Tarvok1_01.cpp).
  void FormCreate();
  // Keys (rules/ship.cpp for the arrows, rules/shots.cpp for space).
  void FormKeyDown(std::uint16_t Key);
  void FormKeyUp(std::uint16_t Key);
  void FireKeyDown(std::uint16_t Key);
  // Timers and buttons, each in the file of its topic.
  void enemymoveTimer();   // rules/formation.cpp
  void RestoreHomePositions();
  void moveTimer();        // rules/ship.cpp
  void shotTimer();        // rules/shots.cpp
  void loseTimer();        // rules/referee.cpp
  void NextRoundTimer();   // rules/between_levels.cpp
  void btnloseClick();
  void btnendClick();

 protected:
  void DoKeyDown(int key) override { FormKeyDown(std::uint16_t(key)); }
  void DoKeyUp(int key) override { FormKeyUp(std::uint16_t(key)); }

 private:
  void BuildFromDescription();
};
