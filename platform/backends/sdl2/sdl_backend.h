// The real backend: an SDL2 window painted in software, the keyboard and
// mouse, the sound device, and message boxes as windows of their own.
#pragma once

// The program that plays in this backend's window starts as SDL has it
// start: on Windows, SDL's own WinMain calls the program's main().
#include <SDL_main.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/backend.h"
#include "mixer_audio.h"
#include "x11_present.h"

struct SDL_Window;
union SDL_Event;

namespace plat {

class SdlBackend : public Backend {
 public:
  // Throws std::runtime_error when no display can be opened.
  SdlBackend();
  ~SdlBackend() override;

  std::int64_t Now() override;
  std::int64_t NowMicros() override;
  std::optional<Event> Poll() override;
  std::optional<Event> Wait(std::optional<std::int64_t> deadline) override;
  void ShowWindow(Window& window, const std::string& app_title) override;
  void HideWindow() override;
  bool PaintsWhenIdle() const override { return true; }
  void Present(const Canvas& frame, std::span<const Rect> areas) override;
  void OpenBox(const MessageBox& box) override;
  void CloseBox(int id) override;
  AudioDevice& Audio() override;

 private:
  struct BoxWindow;
  std::optional<Event> Translate(const SDL_Event& e);
  void PaintBox(BoxWindow& box);
  // After a frame is on its way: the traces.
  void Presented(std::span<const Rect> areas);
  // Finds the X connection the loop sleeps on (none on other systems).
  void LearnConnection(SDL_Window* window);

  std::chrono::steady_clock::time_point start_;
  std::thread fonts_;  // looks the fonts up while SDL starts
  SDL_Window* window_ = nullptr;
  std::uint32_t window_id_ = 0;
  std::map<int, std::unique_ptr<BoxWindow>> boxes_;
  std::unique_ptr<MixerAudio> audio_;
  std::unique_ptr<X11Present> x11_present_;  // null: through SDL's window surface
  bool presented_ = false;
  int x11_fd_ = -1;
  bool pump_due_ = true;
  std::int64_t last_pump_ = 0;
  std::int64_t quiet_at_ = -1000000;  // when the connection had nothing to read
};

// Maps an SDL key to the game's 16-bit virtual-key code (0: none).
int VirtualKey(int sdl_keycode);

}  // namespace plat
