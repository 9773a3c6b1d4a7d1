// A game controller plays the real game: SDL's virtual joystick, attached
// in-process, drives the SDL backend through a whole level (the D-pad
// steers, A fires), its left stick moves the ship past the dead zone and
// stops it on the way back, and on the lost-game panel the shoulder button
// takes the focus and A, on its release, starts a new game. Unplugging it
// lets go of what it held, and the keyboard works beside it. Runs on SDL's dummy video driver, and in the
// real window under Xvfb (tests/xvfb/controller_test.sh).
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/backends/sdl2/sdl_backend.h"
#include "shell/Tarvok1_01.h"
#include "shell/Tarvok1_1.h"

namespace {

// The SDL backend, with a look at the game on the game's own thread before
// every poll and at least every 5 ms.
class Driven : public plat::SdlBackend {
 public:
  std::function<void()> step;
  std::optional<plat::Event> Poll() override {
    if (step) step();
    return SdlBackend::Poll();
  }
  std::optional<plat::Event> Wait(std::optional<std::int64_t> deadline) override {
    if (step) step();
    const std::int64_t soon = Now() + 5;
    if (!deadline || *deadline > soon) deadline = soon;
    return SdlBackend::Wait(deadline);
  }
};

TTarvok* Game() {
  plat::Application* app = plat::Application::Current();
  return app ? dynamic_cast<TTarvok*>(app->MainForm()) : nullptr;
}

// A key of the keyboard, as SDL reports it for the game's window.
void Keyboard(SDL_Keycode key, bool down) {
  Uint32 id = 0;
  for (Uint32 i = 1; i < 16 && !id; ++i)
    if (SDL_Window* w = SDL_GetWindowFromID(i); w && std::string(SDL_GetWindowTitle(w)) == "Meldra-Tarvok")
      id = i;
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.windowID = id;
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.sym = key;
  e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
  SDL_PushEvent(&e);
}

void Quit() {
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  SDL_PushEvent(&quit);
}

class Pad {
 public:
  bool Attach() {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.name = "Virtual test pad";
    index_ = SDL_JoystickAttachVirtualEx(&desc);
    if (index_ < 0) return false;
    joystick_ = SDL_JoystickOpen(index_);
    return joystick_ != nullptr;
  }
  void Detach() {
    if (joystick_) SDL_JoystickClose(joystick_);
    joystick_ = nullptr;
    if (index_ >= 0) SDL_JoystickDetachVirtual(index_);
    index_ = -1;
  }
  ~Pad() { Detach(); }
  void Button(SDL_GameControllerButton b, bool down) {
    SDL_JoystickSetVirtualButton(joystick_, b, down ? SDL_PRESSED : SDL_RELEASED);
  }
  void StickX(int value) { SDL_JoystickSetVirtualAxis(joystick_, SDL_CONTROLLER_AXIS_LEFTX, Sint16(value)); }

 private:
  int index_ = -1;
  SDL_Joystick* joystick_ = nullptr;
};

TEST(Controller, PlaysALevelAndStartsANewGame) {
  if (!std::getenv("MELDRA_TEST_VIDEO")) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    // The dummy driver's window never has the keyboard focus, without
    // which SDL holds back the pads' events.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  }
  Driven backend;
  Pad pad;
  enum Phase {
    kWaitPads, kWaitOpen, kInsideZone, kStickRight, kStickBack, kStickStill, kPlay,
    kWaitLevel2, kWaitLost, kShoulder, kPressA, kReleaseA, kHoldLeft, kMixed, kUnplugged, kDone
  } phase = kWaitPads;
  std::int64_t since = 0, last_look = -100;
  int x0 = 0, x1 = 0;
  bool moved_left = false, moved_right = false;
  int shots_seen = 0;
  std::int64_t last_play = -100;
  int relaunch = 0, games_lost = 0;
  bool a_down = false;
  SDL_GameControllerButton steering = SDL_CONTROLLER_BUTTON_INVALID;
  auto next = [&](Phase p) {
    phase = p;
    since = backend.Now();
  };
  auto steer = [&](SDL_GameControllerButton b) {
    if (b == steering) return;
    if (steering != SDL_CONTROLLER_BUTTON_INVALID) pad.Button(steering, false);
    if (b != SDL_CONTROLLER_BUTTON_INVALID) pad.Button(b, true);
    steering = b;
  };

  backend.step = [&] {
    TTarvok* g = Game();
    const std::int64_t now = backend.Now();
    if (!g || phase == kDone || now - last_look < 5) return;
    last_look = now;
    const std::int64_t in_phase = now - since;
    if (now > 120000) {
      ADD_FAILURE() << "stuck in phase " << phase;
      phase = kDone;
      Quit();
      return;
    }
    switch (phase) {
      case kWaitPads:  // the pads start once the first frame is shown
        if (!backend.Pads().Started()) return;
        ASSERT_TRUE(pad.Attach()) << SDL_GetError();
        next(kWaitOpen);
        return;
      case kWaitOpen:
        if (backend.Pads().Count() != 1) return;
        x0 = g->ship->Left;
        pad.StickX(5000);  // inside the dead zone
        next(kInsideZone);
        return;
      case kInsideZone:
        if (in_phase < 150) return;
        EXPECT_EQ(g->ship->Left, x0) << "the stick moved the ship inside its dead zone";
        EXPECT_FALSE(g->move->Enabled);
        pad.StickX(30000);
        next(kStickRight);
        return;
      case kStickRight:
        if (in_phase < 150) return;
        EXPECT_GT(g->ship->Left, x0) << "the stick pushed right did not move the ship";
        EXPECT_EQ(Direction, "right");
        pad.StickX(0);
        next(kStickBack);
        return;
      case kStickBack:
        if (in_phase < 40) return;
        EXPECT_FALSE(g->move->Enabled) << "the stick back in the middle did not release the key";
        x1 = g->ship->Left;
        next(kStickStill);
        return;
      case kStickStill:
        if (in_phase < 100) return;
        EXPECT_EQ(g->ship->Left, x1);
        next(kPlay);
        return;
      case kPlay: {
        if (g->panwin->Visible) {
          steer(SDL_CONTROLLER_BUTTON_INVALID);
          pad.Button(SDL_CONTROLLER_BUTTON_A, false);
          EXPECT_EQ(Score, 50) << "five enemies at 10 points";
          if (games_lost) std::printf("level 1 lost %d times first (a busy machine)\n", games_lost);
          EXPECT_TRUE(moved_left && moved_right) << moved_left << moved_right;
          EXPECT_GE(shots_seen, 5);
          next(kWaitLevel2);
          return;
        }
        if (now - last_play < 20) return;  // a look every 20 ms, as a player would
        last_play = now;
        if (g->panlose->Visible) {
          // Too slow on a busy machine: the formation landed. A new game
          // from the pad, the way the panel is meant to be left.
          steer(SDL_CONTROLLER_BUTTON_INVALID);
          const SDL_GameControllerButton b =
              relaunch < 2 ? SDL_CONTROLLER_BUTTON_RIGHTSHOULDER : SDL_CONTROLLER_BUTTON_A;
          pad.Button(b, relaunch % 2 == 0);
          a_down = false;
          if (++relaunch == 4) {
            relaunch = 0;
            ++games_lost;
          }
          return;
        }
        // Under the lowest enemy, in the strip its two columns share.
        plat::Image* target = nullptr;
        for (plat::Image* e : {g->e1, g->e3, g->e5, g->e2, g->e4})
          if (e->Visible && (!target || e->Top > target->Top)) target = e;
        if (!target) return;
        const bool next_left = MarchPhase == 1 || MarchPhase == 4;
        const int strip = next_left ? target->Left : target->Left + 25;
        const int off = strip + 8 - GunOffset - g->ship->Left;
        steer(off > 7 ? SDL_CONTROLLER_BUTTON_DPAD_RIGHT
                      : off < -7 ? SDL_CONTROLLER_BUTTON_DPAD_LEFT : SDL_CONTROLLER_BUTTON_INVALID);
        if (steering == SDL_CONTROLLER_BUTTON_DPAD_LEFT && Direction == "left") moved_left = true;
        if (steering == SDL_CONTROLLER_BUTTON_DPAD_RIGHT && Direction == "right") moved_right = true;
        bool claimed = false;
        for (plat::Image* s : {g->shot1, g->shot2, g->shot3})
          if (s->Visible && s->Top > target->Top && std::abs(s->Left - (target->Left + 12)) < 40)
            claimed = true;
        if (a_down) {  // A goes up again before the next press
          pad.Button(SDL_CONTROLLER_BUTTON_A, false);
          a_down = false;
        } else if (std::abs(off) <= 10 && !claimed && (!Shot1Flying || !Shot2Flying || !Shot3Flying)) {
          pad.Button(SDL_CONTROLLER_BUTTON_A, true);
          a_down = true;
          last_look = now + 20;  // the press reaches the game before the next look
          ++shots_seen;
        }
        return;
      }
      case kWaitLevel2:
        if (Level != 2 || g->panwin->Visible) return;
        // Level 2, left alone and marching quickly: the formation lands.
        g->enemymove->Interval = 40;
        next(kWaitLost);
        return;
      case kWaitLost:
        if (!g->panlose->Visible) return;
        EXPECT_EQ(g->Focused(), nullptr);
        pad.Button(SDL_CONTROLLER_BUTTON_LEFTSHOULDER, true);
        next(kShoulder);
        return;
      case kShoulder:
        if (in_phase < 50) return;
        EXPECT_EQ(g->Focused(), g->btnlose) << "the shoulder button is Tab: the button takes the focus";
        pad.Button(SDL_CONTROLLER_BUTTON_LEFTSHOULDER, false);
        pad.Button(SDL_CONTROLLER_BUTTON_A, true);
        next(kPressA);
        return;
      case kPressA:
        if (in_phase < 50) return;
        EXPECT_TRUE(g->panlose->Visible) << "A clicked on its press";
        EXPECT_FALSE(Shot1Flying || Shot2Flying || Shot3Flying) << "A fired on the panel";
        pad.Button(SDL_CONTROLLER_BUTTON_A, false);
        next(kReleaseA);
        return;
      case kReleaseA:
        if (in_phase < 50) return;
        EXPECT_FALSE(g->panlose->Visible) << "A's release did not click \"Neu beginnen !\"";
        EXPECT_EQ(Level, 1);
        EXPECT_EQ(Score, 0);
        EXPECT_EQ(g->Focused(), nullptr);
        pad.Button(SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
        next(kHoldLeft);
        return;
      case kHoldLeft:
        if (in_phase < 50) return;
        EXPECT_TRUE(g->move->Enabled) << "the D-pad after the new game";
        EXPECT_EQ(Direction, "left");
        Keyboard(SDLK_RIGHT, true);  // the keyboard's right arrow beside the pad's left
        next(kMixed);
        return;
      case kMixed:
        if (in_phase < 50) return;
        EXPECT_EQ(Direction, "right") << "the keyboard's arrow did not turn the ship";
        EXPECT_TRUE(g->move->Enabled);
        // Unplugged, the pad lets go of its left arrow: like any arrow's
        // release, that stops the ship though the keyboard's is still down.
        pad.Detach();
        next(kUnplugged);
        return;
      case kUnplugged:
        if (in_phase < 100) return;
        EXPECT_EQ(backend.Pads().Count(), 0);
        EXPECT_FALSE(g->move->Enabled) << "unplugging did not let go of the D-pad";
        Keyboard(SDLK_RIGHT, false);
        phase = kDone;
        Quit();
        return;
      case kDone:
        return;
    }
  };
  EXPECT_EQ(Tarvok1_1(backend), 0);
  EXPECT_EQ(phase, kDone);
}

}  // namespace
