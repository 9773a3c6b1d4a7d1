#include "sdl_backend.h"

#include <SDL.h>
// The loop sleeps on the X connection's file where there are such files to
// sleep on: not on Windows, nor in the browser.
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
#define MELDRA_SLEEP_ON_FILES 1
#include <poll.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fonts.h"
#include "platform/heap.h"
#include "platform/trace.h"
#include "platform/window.h"
#include "audio_drivers.h"
#include "host_page.h"
#include "input_devices.h"
#include "sound_server_name.h"
#include "video_drivers.h"
#include "window_icon.h"
#include "windows_desktop.h"
#include "x11_connection.h"
#include "x11_desktop.h"

namespace plat {

int VirtualKey(int k) {
  if (k >= SDLK_a && k <= SDLK_z) return 'A' + (k - SDLK_a);
  if (k >= SDLK_0 && k <= SDLK_9) return '0' + (k - SDLK_0);
  if (k >= SDLK_F1 && k <= SDLK_F12) return 112 + (k - SDLK_F1);
  switch (k) {
    case SDLK_BACKSPACE: return 8;
    case SDLK_TAB: return 9;
    case SDLK_RETURN: case SDLK_KP_ENTER: return 13;
    case SDLK_LSHIFT: case SDLK_RSHIFT: return 16;
    case SDLK_LCTRL: case SDLK_RCTRL: return 17;
    case SDLK_LALT: case SDLK_RALT: return 18;
    case SDLK_ESCAPE: return 27;
    case SDLK_SPACE: return 32;
    case SDLK_PAGEUP: return 33;
    case SDLK_PAGEDOWN: return 34;
    case SDLK_END: return 35;
    case SDLK_HOME: return 36;
    case SDLK_LEFT: return 37;
    case SDLK_UP: return 38;
    case SDLK_RIGHT: return 39;
    case SDLK_DOWN: return 40;
    case SDLK_INSERT: return 45;
    case SDLK_DELETE: return 46;
    default: return 0;
  }
}

struct SdlBackend::BoxWindow {
  MessageBox box;
  SDL_Window* window = nullptr;
  std::uint32_t id = 0;
  Rect ok;
  bool ok_down = false;
  int w = 0, h = 0;  // in the box's own pixels, each `scale` x `scale` on screen
  int scale = 1;
  ~BoxWindow() {
    if (window) SDL_DestroyWindow(window);
  }
};

SdlBackend::SdlBackend(const DisplayOptions& options)
    : options_(options), start_us_(ClockMicros()) {
  if (trace::on.first_frame) trace::Phase("start");
  UseOneHeap();
  // The environment is changed before the font thread starts, which reads
  // it. The window class the desktop entry names (StartupWMClass), so the
  // desktop puts the window under the game's menu entry and icon. SDL 2.26
  // reads it only from the environment, and only in SDL_Init; a class the
  // player set on purpose stays.
  SDL_setenv("SDL_VIDEO_X11_WMCLASS", "meldra-tarvok", 0);
  X11WithoutComposeTable();
  SDL_SetHint(SDL_HINT_APP_NAME, "Meldra-Tarvok");
  NameForSoundServer("Meldra-Tarvok", "meldra-tarvok");
  // fontconfig's configuration and the font lookup take a dozen
  // milliseconds and need nothing of SDL: they run beside SDL's start-up,
  // and the window's first text waits for them if they are not done.
  try {
    fonts_ = std::thread([] { Fonts::Get(); });
  } catch (const std::system_error&) {
    // No thread to be had (the browser): the first text looks them up.
  }
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  // The frames are drawn in software. Handed straight to the window system
  // (X11 shared memory) only the changed rectangles are copied; SDL's own
  // choice on X11 would be a GL texture, which loads a GL driver at start-up
  // (a quarter of a second and a hundred megabytes under a software GL) and
  // redraws the whole window for every change. The environment variable
  // SDL_FRAMEBUFFER_ACCELERATION still overrides this.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  try {
    OpenWindowSystem();
  } catch (...) {
    fonts_.join();
    SDL_Quit();
    throw;
  }
  // Only once there is a window system: without one the game ends before
  // any sound, and a sound server never hears of it. The player's
  // SDL_AUDIODRIVER leaves the choice to SDL alone.
  if (!SDL_getenv("SDL_AUDIODRIVER")) {
    try {
      device_probe_ = std::thread(ProbeAlsaDevice);
    } catch (const std::system_error&) {
      // No thread to be had: the device search asks itself.
    }
  }
  if (trace::on.first_frame) trace::Phase("sdl-init");
}

SdlBackend::~SdlBackend() {
  if (fonts_.joinable()) fonts_.join();
  if (device_probe_.joinable()) device_probe_.join();
  controllers_.Stop();
  boxes_.clear();
  audio_.reset();
  x11_present_.reset();
  if (window_) SDL_DestroyWindow(window_);
  SDL_Quit();
  // The program ends with its backend (the sleeping loop returns from
  // main where no one hears of it in the browser).
  PageEnded();
}

std::int64_t SdlBackend::Now() { return (ClockMicros() - start_us_) / 1000; }

std::int64_t SdlBackend::NowMicros() { return ClockMicros() - start_us_; }

AudioDevice& SdlBackend::Audio() {
  if (!audio_) audio_ = std::make_unique<MixerAudio>(true);
  return *audio_;
}

void SdlBackend::ShowWindow(Window& window, const std::string& app_title) {
  (void)app_title;  // SDL names the task-bar entry by the window caption
  if (!window_) {
    window_ = SDL_CreateWindow(window.Caption.c_str(), SDL_WINDOWPOS_CENTERED,
                               SDL_WINDOWPOS_CENTERED, window.ClientWidth(),
                               window.ClientHeight(),
                               SDL_WINDOW_ALWAYS_ON_TOP | SDL_WINDOW_HIDDEN);
    if (!window_)
      throw std::runtime_error(std::string("cannot open a window: ") + SDL_GetError());
    window_id_ = SDL_GetWindowID(window_);
    logical_w_ = window.ClientWidth();
    logical_h_ = window.ClientHeight();
    LearnConnection(window_);
    ChooseScale();
    // The environment variable SDL_FRAMEBUFFER_ACCELERATION asks for SDL's
    // own way of presenting; otherwise frames go to X11 directly.
    if (!SDL_getenv("SDL_FRAMEBUFFER_ACCELERATION")) x11_present_ = X11Present::For(window_);
    if (SDL_Surface* icon = DecodePngSurface(WindowIconPng())) {
      SDL_SetWindowIcon(window_, icon);
      SDL_FreeSurface(icon);
    }
    if (trace::on.first_frame) trace::Phase("window-created");
  }
  SDL_ShowWindow(window_);
  SDL_RaiseWindow(window_);
  if (options_.fullscreen) {
    options_.fullscreen = false;  // once, at the start
    SetFullscreen(true);
  }
  pump_due_ = true;
}

void SdlBackend::ChooseScale() {
  const SDL_Rect usable = UsableArea(window_);
  const int wanted = WantedScale(window_);
  window_scale_ = FitScale(wanted, logical_w_, logical_h_, usable.w, usable.h);
  if (options_.scale > window_scale_)
    std::fprintf(stderr,
                 "meldra-tarvok: --scale %d does not fit the screen (%d x %d usable), "
                 "using %d\n",
                 options_.scale, usable.w, usable.h, window_scale_);
  if (window_scale_ > 1) {
    SDL_SetWindowSize(window_, logical_w_ * window_scale_, logical_h_ * window_scale_);
    SDL_SetWindowPosition(window_, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
  }
  UpdateLayout();
}

int SdlBackend::WantedScale(SDL_Window* on) const {
  if (options_.scale > 0) return options_.scale;
  // The desktop's resolution: Xft.dpi on X11, the monitor's on Windows.
  int dpi = X11XftDpi(on);
  if (dpi == 0) dpi = WindowsMonitorDpi(on);
  return DesktopScale(SDL_getenv("GDK_SCALE"), dpi);
}

SDL_Rect SdlBackend::UsableArea(SDL_Window* on) const {
  const int display = std::max(0, SDL_GetWindowDisplayIndex(on));
  SDL_Rect usable{0, 0, 1 << 20, 1 << 20};
  if (SDL_GetDisplayUsableBounds(display, &usable) != 0) SDL_GetDisplayBounds(display, &usable);
  return usable;
}

void SdlBackend::UpdateLayout() {
  if (fullscreen_) {
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    layout_ = CentredLayout(logical_w_, logical_h_, w, h);
  } else {
    layout_ = Layout{window_scale_, 0, 0, logical_w_, logical_h_};
  }
}

void SdlBackend::SetFullscreen(bool on) {
  if (!window_ || on == fullscreen_) return;
  const int display = std::max(0, SDL_GetWindowDisplayIndex(window_));
  SDL_Rect screen{0, 0, logical_w_, logical_h_};
  SDL_GetDisplayBounds(display, &screen);
  if (on) {
    // Without a window manager nobody would carry out SDL's request for the
    // whole screen: the window covers it by itself then.
    bare_fullscreen_ = !X11HasWindowManager(window_);
    if (bare_fullscreen_) {
      SDL_SetWindowSize(window_, screen.w, screen.h);
      SDL_SetWindowPosition(window_, screen.x, screen.y);
    } else if (SDL_SetWindowFullscreen(window_, SDL_WINDOW_FULLSCREEN_DESKTOP) != 0) {
      return;
    }
    fullscreen_ = true;
    // Where the picture goes once the window has the screen's size.
    layout_ = CentredLayout(logical_w_, logical_h_, screen.w, screen.h);
    borders_due_ = true;
  } else {  // the window as it was, in the middle of the screen
    if (!bare_fullscreen_) SDL_SetWindowFullscreen(window_, 0);
    fullscreen_ = bare_fullscreen_ = false;
    SDL_SetWindowSize(window_, logical_w_ * window_scale_, logical_h_ * window_scale_);
    SDL_SetWindowPosition(window_, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
    UpdateLayout();
  }
  pump_due_ = true;
}

void SdlBackend::FillBorders(SDL_Surface* surface) {
  if (!borders_due_) return;
  borders_due_ = false;
  int w = 0, h = 0;
  SDL_GetWindowSize(window_, &w, &h);
  Rect parts[4];
  const int n = layout_.Borders(w, h, parts);
  if (n == 0) return;
  if (x11_present_) {
    x11_present_->FillBlack({parts, std::size_t(n)});
    return;
  }
  if (!surface) return;
  SDL_Rect rects[4];
  for (int i = 0; i < n; ++i) {
    rects[i] = {parts[i].x, parts[i].y, parts[i].w, parts[i].h};
    SDL_FillRect(surface, &rects[i], SDL_MapRGB(surface->format, 0, 0, 0));
  }
  SDL_UpdateWindowSurfaceRects(window_, rects, n);
}

void SdlBackend::Retitle(const std::string& caption) {
  if (window_) SDL_SetWindowTitle(window_, caption.c_str());
  pump_due_ = true;
}

void SdlBackend::HideWindow() {
  if (window_) SDL_HideWindow(window_);
  pump_due_ = true;
}

void SdlBackend::Present(const Canvas& frame, std::span<const Rect> areas) {
  if (!window_) return;
  const Layout& at = layout_;
  if (x11_present_) {
    FillBorders(nullptr);
    const X11Present::Sent sent = x11_present_->Present(frame, areas, !presented_, at);
    if (sent.events_read) pump_due_ = true;
    if (sent.rects > 0) Presented(areas);
    return;
  }
  // In the page the canvas is the picture, pixel for pixel; the page
  // scales it.
  if (InPage() && at.scale == 1 && at.x == 0 && at.y == 0) {
    if (PagePresent(frame, areas) > 0) Presented(areas);
    return;
  }
  SDL_Surface* surface = SDL_GetWindowSurface(window_);
  if (!surface) return;
  FillBorders(surface);
  // The logical part of the frame that lies inside the surface (all of it,
  // except for a moment while the window changes its size).
  const Rect visible{0, 0,
                     std::min(frame.Width(), (surface->w - at.x) / at.scale),
                     std::min(frame.Height(), (surface->h - at.y) / at.scale)};
  const bool same_format = surface->format->format == SDL_PIXELFORMAT_RGB888;
  // All areas go to the screen in one update: one round trip to the server.
  SDL_Rect rects[8];
  Rect shown[8];
  int n = 0;
  SDL_LockSurface(surface);
  for (const Rect& area : areas) {
    const Rect a = area.Intersect(visible);
    if (a.Empty()) continue;
    const Rect d = at.ToWindow(a);
    auto* dst = static_cast<std::uint8_t*>(surface->pixels) + std::size_t(d.y) * surface->pitch +
                std::size_t(d.x) * surface->format->BytesPerPixel;
    if (at.scale > 1 && same_format) {
      ScaleArea(frame, a, at.scale, reinterpret_cast<Color*>(dst), std::size_t(surface->pitch) / 4);
    } else if (at.scale > 1) {
      scaled_.resize(std::size_t(d.w) * d.h);
      ScaleArea(frame, a, at.scale, scaled_.data(), std::size_t(d.w));
      SDL_ConvertPixels(d.w, d.h, SDL_PIXELFORMAT_RGB888, scaled_.data(), d.w * 4,
                        surface->format->format, dst, surface->pitch);
    } else {
      const Color* src = frame.Pixels() + std::size_t(a.y) * frame.Width() + a.x;
      SDL_ConvertPixels(a.w, a.h, SDL_PIXELFORMAT_RGB888, src, frame.Width() * 4,
                        surface->format->format, dst, surface->pitch);
    }
    if (n == 8) {  // more than fit: sent in batches
      SDL_UpdateWindowSurfaceRects(window_, rects, n);
      Presented({shown, std::size_t(n)});
      n = 0;
    }
    shown[n] = a;
    rects[n++] = {d.x, d.y, d.w, d.h};
  }
  SDL_UnlockSurface(surface);
  if (n == 0) return;
  SDL_UpdateWindowSurfaceRects(window_, rects, n);
  pump_due_ = true;  // SDL waited for the server, and may have read events meanwhile
  Presented({shown, std::size_t(n)});
}

void SdlBackend::Presented(std::span<const Rect> areas) {
  if (trace::on.input)
    for (const Rect& a : areas) trace::Present(a.x, a.y, a.w, a.h);
  if (!presented_) {
    presented_ = true;
    if (trace::on.first_frame) trace::Phase("first-frame");
  }
}

std::optional<Event> SdlBackend::Translate(const SDL_Event& e) {
  auto box_of = [&](std::uint32_t id) -> BoxWindow* {
    for (auto& [key, b] : boxes_)
      if (b->id == id) return b.get();
    return nullptr;
  };
  switch (e.type) {
    case SDL_QUIT:
      return Event{Event::Close};
    case SDL_WINDOWEVENT: {
      if (BoxWindow* b = box_of(e.window.windowID)) {
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) return Event{Event::BoxOk, 0, 0, 0, b->box.id};
        if (e.window.event == SDL_WINDOWEVENT_EXPOSED) PaintBox(*b);
        return std::nullopt;
      }
      if (e.window.windowID != window_id_) return std::nullopt;
      switch (e.window.event) {
        case SDL_WINDOWEVENT_CLOSE: return Event{Event::Close};
        case SDL_WINDOWEVENT_EXPOSED:
          borders_due_ = fullscreen_;
          return Event{Event::Expose};
        case SDL_WINDOWEVENT_SIZE_CHANGED:  // into or out of fullscreen
          UpdateLayout();
          borders_due_ = fullscreen_;
          return Event{Event::Expose};
        case SDL_WINDOWEVENT_FOCUS_GAINED: return Event{Event::Activate};
        default: return std::nullopt;
      }
    }
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      const int key = VirtualKey(e.key.keysym.sym);
      const bool down = e.type == SDL_KEYDOWN;
      if (BoxWindow* b = box_of(e.key.windowID)) {
        // Enter presses OK at once, space when it is released.
        if ((down && key == 13) || (!down && key == 32))
          return Event{Event::BoxOk, 0, 0, 0, b->box.id};
        return std::nullopt;
      }
      if (e.key.windowID != window_id_) return std::nullopt;
      if (down && key == 115 && (e.key.keysym.mod & KMOD_ALT)) return Event{Event::Close};
      // F11 and Alt+Enter switch between the window and the whole screen;
      // the game sees neither the press nor its release.
      if (down && (key == 122 || (key == 13 && (e.key.keysym.mod & KMOD_ALT)))) {
        swallow_up_ = key;
        if (e.key.repeat) return std::nullopt;
        SetFullscreen(!fullscreen_);
        return Event{Event::Expose};
      }
      if (!down && key != 0 && key == swallow_up_) {
        swallow_up_ = 0;
        return std::nullopt;
      }
      if (key == 0) return std::nullopt;
      if (trace::on.input && down && !e.key.repeat) trace::Key(key);
      return Event{down ? Event::KeyDown : Event::KeyUp, key};
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      if (e.button.button != SDL_BUTTON_LEFT) return std::nullopt;
      const bool down = e.type == SDL_MOUSEBUTTONDOWN;
      if (BoxWindow* b = box_of(e.button.windowID)) {
        const bool inside = b->ok.Contains(Layout::FloorDiv(e.button.x, b->scale),
                                           Layout::FloorDiv(e.button.y, b->scale));
        if (down) {
          b->ok_down = inside;
        } else if (b->ok_down && inside) {
          return Event{Event::BoxOk, 0, 0, 0, b->box.id};
        } else {
          b->ok_down = false;
        }
        return std::nullopt;
      }
      if (e.button.windowID != window_id_) return std::nullopt;
      // Back to the game's own pixels. A press beside the picture (the
      // black of the whole screen) presses nothing; a release there lets
      // a pressed button go without clicking it.
      if (down && !layout_.Inside(e.button.x, e.button.y)) return std::nullopt;
      return Event{down ? Event::MouseDown : Event::MouseUp, 0, layout_.LogicalX(e.button.x),
                   layout_.LogicalY(e.button.y)};
    }
    default:
      return TranslatePad(e);
  }
}

std::optional<Event> SdlBackend::TranslatePad(const SDL_Event& e) {
  std::vector<Controllers::Key> keys;
  bool changed = false;
  if (!controllers_.Translate(e, keys, changed)) return std::nullopt;
  if (changed) pad_fds_ = OpenInputDeviceFds();
  for (const Controllers::Key& k : keys) {
    if (!boxes_.empty()) {
      // A box takes the pad's keys as the keyboard's: Enter presses OK at
      // once, space when it is released.
      if ((k.down && k.key == 13) || (!k.down && k.key == 32))
        pending_.push_back(Event{Event::BoxOk, 0, 0, 0, -1});
      continue;
    }
    if (trace::on.input && k.down) trace::Key(k.key);
    pending_.push_back(Event{k.down ? Event::KeyDown : Event::KeyUp, k.key});
  }
  return TakePending();
}

std::optional<Event> SdlBackend::TakePending() {
  if (pending_.empty()) return std::nullopt;
  Event ev = std::move(pending_.front());
  pending_.pop_front();
  return ev;
}

#ifdef MELDRA_SLEEP_ON_FILES
bool SdlBackend::Sleep(const timespec* timeout) {
  pollfd fds[9];
  nfds_t n = 0;
  fds[n++] = {x11_fd_, POLLIN, 0};
  for (int fd : pad_fds_)
    if (n < 9) fds[n++] = {fd, POLLIN, 0};
  return ppoll(fds, n, timeout, nullptr) != 0;
}
#endif

std::optional<std::int64_t> SdlBackend::PadDeadline(std::optional<std::int64_t> deadline) {
  if (!controllers_.Started()) return deadline;
  // A pad without a device file to wake on is read every 10 ms; new pads
  // are looked for at least every second.
  const bool unannounced =
      controllers_.AnyWithoutDevice() || (controllers_.Count() > 0 && pad_fds_.empty());
  const std::int64_t latest = Now() + (unannounced ? 10 : 1000);
  if (!deadline || *deadline > latest) return latest;
  return deadline;
}

std::optional<Event> SdlBackend::Poll() {
  if (auto ev = TakePending()) return ev;
  if (auto ev = PageTakeEvent()) return ev;
  // Pumping SDL's events costs a handful of system calls, so on X11 it is
  // left out when nothing can be waiting: the connection has nothing to
  // read, and no SDL call since the last pump may have queued events (SDL's
  // own window events, or X events read while waiting for a reply). A pump
  // every 200 ms at the latest keeps SDL's periodic work and signals going.
  // Nor is the connection asked again within 2 ms of finding it quiet: a
  // system call is dear in a virtual machine, and whatever arrived since
  // wakes the next wait at once.
#ifdef MELDRA_SLEEP_ON_FILES
  // A pad without a device file is only read by pumping.
  const bool pads_unannounced =
      controllers_.AnyWithoutDevice() || (controllers_.Count() > 0 && pad_fds_.empty());
  if (x11_fd_ >= 0 && !pump_due_ && !pads_unannounced && Now() - last_pump_ < 200) {
    const std::int64_t now = NowMicros();
    if (now - quiet_at_ < 2000) return std::nullopt;
    const timespec zero{};
    if (!Sleep(&zero)) {
      quiet_at_ = now;
      return std::nullopt;
    }
  }
#endif
  pump_due_ = false;
  last_pump_ = Now();
  SDL_Event e;
  while (SDL_PollEvent(&e))
    if (auto ev = Translate(e)) {
      pump_due_ = true;  // the rest stays queued for the next call
      return ev;
    }
  return std::nullopt;
}

void SdlBackend::LearnConnection(SDL_Window* window) {
  if (x11_fd_ < 0 && window) x11_fd_ = X11ConnectionFd(window);
}

std::optional<Event> SdlBackend::Wait(std::optional<std::int64_t> deadline) {
  if (auto ev = TakePending()) return ev;
  // The pads come after the first frame, out of the start-up's way.
  if (presented_ && !pads_tried_) {
    pads_tried_ = true;
    controllers_.Start();
    pump_due_ = true;
  }
  deadline = PadDeadline(deadline);
#ifdef MELDRA_SLEEP_ON_FILES
  if (x11_fd_ >= 0) {
    // SDL 2.26 waits on X11 by polling every millisecond; the loop sleeps
    // in the kernel instead, on the X connection, until input arrives or
    // the deadline's exact instant. Pumping first empties Xlib's queue, so
    // that no event already read from the connection is left waiting.
    const std::int64_t until = start_us_ + deadline.value_or(0) * 1000;
    for (;;) {
      if (auto ev = Poll()) return ev;
      timespec ts{};
      if (deadline) {
        const std::int64_t left = (until - ClockMicros()) * 1000;
        if (left <= 0) return std::nullopt;
        ts = {time_t(left / 1000000000), long(left % 1000000000)};
      }
      if (Sleep(deadline ? &ts : nullptr))
        pump_due_ = true;
      else
        quiet_at_ = NowMicros();
    }
  }
#endif
  if (InPage()) {
    // The page sleeps until input, the deadline, or something of its own;
    // the browser has its turn meanwhile. The page's own input (its touch
    // buttons, its boxes' OK) is taken here too, as Poll takes it: the game
    // clock of a recorded or replayed run asks Wait alone, and would wake
    // for that input again and again without ever getting it.
    for (;;) {
      if (auto ev = PageTakeEvent()) return ev;
      SDL_Event e;
      std::optional<std::int64_t> left;
      if (deadline) left = *deadline - Now();
      if (!PageWaitEvent(e, left)) return std::nullopt;
      if (auto ev = Translate(e)) return ev;
    }
  }
  for (;;) {
    SDL_Event e;
    int got;
    if (deadline) {
      const std::int64_t left = *deadline - Now();
      if (left <= 0) return std::nullopt;
      got = SDL_WaitEventTimeout(&e, int(std::min<std::int64_t>(left, 1 << 30)));
    } else {
      got = SDL_WaitEvent(&e);
    }
    if (got) {
      if (auto ev = Translate(e)) return ev;
    } else if (!deadline) {
      return std::nullopt;
    }
  }
}

namespace {

// The text's lines, as std::getline has them (a last newline ends the last
// line), and one empty line for no text. (No string stream: in the browser
// it alone brought the C++ library's streams and locales into the download.)
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.empty()) lines.emplace_back();
  return lines;
}

void DrawStopIcon(Canvas& c, int x0, int y0) {
  // A red disc with a white cross, 32 x 32.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const double dx = x - 15.5, dy = y - 15.5, r2 = dx * dx + dy * dy;
      if (r2 <= 15.5 * 15.5) {
        const bool cross = (std::abs(dx - dy) < 2.2 || std::abs(dx + dy) < 2.2) && r2 < 9.5 * 9.5;
        c.Fill({x0 + x, y0 + y, 1, 1}, cross ? colors::White : r2 > 14.5 * 14.5 ? Rgb(128, 0, 0) : Rgb(220, 0, 0));
      }
    }
}

}  // namespace

Canvas SdlBackend::BoxPicture(const BoxWindow& b, int w, int h) {
  Canvas c(w, h);
  c.Fill({0, 0, c.Width(), c.Height()}, colors::BtnFace);
  if (b.box.icon == Icon::Stop) DrawStopIcon(c, 12, 14);
  Fonts& fonts = Fonts::Get();
  int y = 20;
  for (const std::string& line : Lines(b.box.text)) {
    c.DrawText(fonts.Render(line, {}), 60, y, colors::WindowText);
    y += Fonts::LineHeight({});
  }
  const Rect& ok = b.ok;
  c.Bevel(ok, colors::BtnDarkShadow, colors::BtnDarkShadow);
  const Rect in{ok.x + 1, ok.y + 1, ok.w - 2, ok.h - 2};
  c.Bevel(in, colors::BtnHighlight, colors::BtnDarkShadow);
  c.Bevel({in.x + 1, in.y + 1, in.w - 2, in.h - 2}, colors::BtnFace, colors::BtnShadow);
  TextImage label = fonts.Render("OK", {});
  c.DrawText(label, ok.x + (ok.w - label.width) / 2, ok.y + (ok.h - label.height) / 2,
             colors::WindowText);
  c.FocusRect({ok.x + 4, ok.y + 4, ok.w - 8, ok.h - 8});
  return c;
}

void SdlBackend::PaintBox(BoxWindow& b) {
  SDL_Surface* surface = SDL_GetWindowSurface(b.window);
  if (!surface) return;
  const Canvas c =
      BoxPicture(b, std::min(b.w, surface->w / b.scale), std::min(b.h, surface->h / b.scale));
  SDL_LockSurface(surface);
  if (b.scale == 1) {
    SDL_ConvertPixels(c.Width(), c.Height(), SDL_PIXELFORMAT_RGB888, c.Pixels(), c.Width() * 4,
                      surface->format->format, surface->pixels, surface->pitch);
  } else {  // as large as the game's picture
    const int w = c.Width() * b.scale, h = c.Height() * b.scale;
    scaled_.resize(std::size_t(w) * h);
    ScaleArea(c, {0, 0, c.Width(), c.Height()}, b.scale, scaled_.data(), std::size_t(w));
    SDL_ConvertPixels(w, h, SDL_PIXELFORMAT_RGB888, scaled_.data(), w * 4,
                      surface->format->format, surface->pixels, surface->pitch);
  }
  SDL_UnlockSurface(surface);
  SDL_UpdateWindowSurface(b.window);
}

void SdlBackend::OpenBox(const MessageBox& box) {
  auto b = std::make_unique<BoxWindow>();
  b->box = box;
  Fonts& fonts = Fonts::Get();
  int text_w = 0;
  const auto lines = Lines(box.text);
  for (const std::string& line : lines) text_w = std::max(text_w, fonts.TextWidth(line, {}));
  const int w = std::clamp(text_w + 60 + 24, 240, 900);
  const int text_h = int(lines.size()) * Fonts::LineHeight({});
  const int h = std::max(text_h, 32) + 20 + 16 + 23 + 14;
  b->ok = {(w - 75) / 2, h - 23 - 12, 75, 23};
  b->w = w;
  b->h = h;
  if (InPage()) {  // the page draws it, over the game's canvas
    PageOpenBox(box, BoxPicture(*b, w, h), b->ok);
    boxes_[box.id] = std::move(b);
    return;
  }
  // The box grows with the game's picture, so its text reads as the game's;
  // before the game's window is there, by the factor it is going to get.
  b->scale = window_ ? layout_.scale : 1;
  b->window = SDL_CreateWindow(box.caption.c_str(), SDL_WINDOWPOS_CENTERED,
                               SDL_WINDOWPOS_CENTERED, w * b->scale, h * b->scale,
                               SDL_WINDOW_ALWAYS_ON_TOP | SDL_WINDOW_SKIP_TASKBAR |
                                   (window_ ? 0 : SDL_WINDOW_HIDDEN));
  if (!b->window) return;  // nowhere to show it: the box is still recorded
  if (!window_) {
    const SDL_Rect usable = UsableArea(b->window);
    b->scale = FitScale(WantedScale(b->window), w, h, usable.w, usable.h);
    if (b->scale > 1) {
      SDL_SetWindowSize(b->window, w * b->scale, h * b->scale);
      SDL_SetWindowPosition(b->window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
    }
    SDL_ShowWindow(b->window);
  }
  b->id = SDL_GetWindowID(b->window);
  LearnConnection(b->window);
  PaintBox(*b);
  SDL_RaiseWindow(b->window);
  boxes_[box.id] = std::move(b);
  pump_due_ = true;
}

void SdlBackend::CloseBox(int id) {
  auto it = boxes_.find(id);
  if (it == boxes_.end()) return;
  if (InPage()) PageCloseBox(id);
  boxes_.erase(it);
  pump_due_ = true;
}

}  // namespace plat
