// The real backend: an SDL2 window painted in software, scaled by a whole
// factor or on the whole screen, the keyboard, mouse and game controllers,
// the sound device, and message boxes as windows of their own.
#pragma once

// The program that plays in this backend's window starts as SDL has it
// start: on Windows, SDL's own WinMain calls the program's main().
#include <SDL_main.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/backend.h"
#include "controllers.h"
#include "platform/display_options.h"
#include "mixer_audio.h"
#include "scaling.h"
#include "x11_present.h"

struct SDL_Rect;
struct timespec;
struct SDL_Surface;
struct SDL_Window;
union SDL_Event;

namespace plat {

class SdlBackend : public Backend {
 public:
  // Throws std::runtime_error when no window system answers
  // (video_drivers.h).
  explicit SdlBackend(const DisplayOptions& options = {});
  ~SdlBackend() override;

  std::int64_t Now() override;
  std::int64_t NowMicros() override;
  std::optional<Event> Poll() override;
  std::optional<Event> Wait(std::optional<std::int64_t> deadline) override;
  void ShowWindow(Window& window, const std::string& app_title) override;
  void HideWindow() override;
  void Retitle(const std::string& caption) override;
  bool PaintsWhenIdle() const override { return true; }
  void Present(const Canvas& frame, std::span<const Rect> areas) override;
  void OpenBox(const MessageBox& box) override;
  void CloseBox(int id) override;
  AudioDevice& Audio() override;

  // The window's own scale factor (the fullscreen picture may be larger),
  // and whether it is on the whole screen now.
  int WindowScale() const { return window_scale_; }
  bool Fullscreen() const { return fullscreen_; }
  // Where the picture lies in the window now.
  const Layout& PictureLayout() const { return layout_; }
  void SetFullscreen(bool on);
  // The game controllers, started once the first frame is on screen.
  const Controllers& Pads() const { return controllers_; }

 private:
  struct BoxWindow;
  std::optional<Event> Translate(const SDL_Event& e);
  // A controller's event as the keys it stands for (queued in pending_).
  std::optional<Event> TranslatePad(const SDL_Event& e);
  std::optional<Event> TakePending();
  // Sleeps in the kernel until the X connection or a pad has something,
  // or `timeout` (null: none); true when something is there.
  bool Sleep(const timespec* timeout);
  // The longest the loop may sleep: SDL looks for new pads and reads its
  // virtual ones only when asked.
  std::optional<std::int64_t> PadDeadline(std::optional<std::int64_t> deadline);
  void PaintBox(BoxWindow& box);
  // The box as its window shows it, in the box's own pixels.
  Canvas BoxPicture(const BoxWindow& box, int w, int h);
  // After a frame is on its way: the traces.
  void Presented(std::span<const Rect> areas);
  // Finds the X connection the loop sleeps on (none on other systems).
  void LearnConnection(SDL_Window* window);
  // The factor the window opens with: asked for or the desktop's, at most
  // what fits the screen's usable area.
  void ChooseScale();
  int WantedScale(SDL_Window* on) const;
  SDL_Rect UsableArea(SDL_Window* on) const;
  void UpdateLayout();
  // Paints the window black beside the picture, where it is due.
  void FillBorders(SDL_Surface* surface);

  DisplayOptions options_;
  int logical_w_ = 0, logical_h_ = 0;  // the game's own client area
  int window_scale_ = 1;
  bool fullscreen_ = false;
  bool bare_fullscreen_ = false;  // no window manager: the window itself covers the screen
  Layout layout_;
  bool borders_due_ = false;
  int swallow_up_ = 0;  // the release of the key that toggled fullscreen
  std::vector<Color> scaled_;  // an area blown up, when the surface wants converting
  Controllers controllers_;
  std::vector<int> pad_fds_;  // the device files of the open pads
  std::deque<Event> pending_;
  bool pads_tried_ = false;
  std::int64_t start_us_ = 0;  // ClockMicros() at the start
  std::thread fonts_;  // looks the fonts up while SDL starts
  std::thread device_probe_;  // looks for a sound device while the window is built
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
