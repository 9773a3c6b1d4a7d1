// In the browser. The page's state lives in Module.meldra: its clock, which
// stands still while the tab is hidden (so the game holds still there and
// goes on where it stood, without a burst of missed ticks), the game's
// sleep and what wakes it, and the input that comes from the page itself.
// The page (index.html) draws the boxes through Module.showBox and
// Module.closeBox, and the end through Module.ended.
//
// The frames go into the canvas from here, only the areas that changed:
// SDL's window surface would convert and put the whole picture at every
// update (50 times a second while a shot flies) and then sleep a turn.
#include <SDL.h>
#include <emscripten.h>

#include <cstdint>
#include <vector>

#include "host_page.h"

// clang-format off
EM_JS(void, meldra_page_start, (), {
  if (Module.meldra) return;
  const m = Module.meldra = {hiddenTotal: 0, hiddenSince: null, wake: null, queue: []};
  if (document.hidden) m.hiddenSince = performance.now();
  // Whatever may have something for the game wakes its sleep. The wake
  // comes after the event's own handlers, SDL's among them, have run.
  m.poke = () => { if (m.wake) m.wake(); };
  for (const type of ["keydown", "keyup", "mousedown", "mouseup", "touchstart", "touchend",
                      "touchcancel", "focus", "blur", "gamepadconnected", "gamepaddisconnected"])
    window.addEventListener(type, m.poke, true);
  document.addEventListener("visibilitychange", () => {
    const now = performance.now();
    if (document.hidden) {
      if (m.hiddenSince === null) m.hiddenSince = now;
    } else if (m.hiddenSince !== null) {
      m.hiddenTotal += now - m.hiddenSince;
      m.hiddenSince = null;
    }
    m.poke();
  });
  // The page's own input: [kind, value], kind 1 key down, 2 key up, 3 a
  // box's OK.
  m.push = (kind, value) => { m.queue.push([kind, value]); m.poke(); };
  Module.meldraPush = m.push;
});

EM_JS(double, meldra_page_clock, (), {
  const m = Module.meldra;
  const now = m.hiddenSince !== null ? m.hiddenSince : performance.now();
  return (now - m.hiddenTotal) * 1000;
});

EM_ASYNC_JS(void, meldra_page_sleep, (double ms), {
  const m = Module.meldra;
  await new Promise((resolve) => {
    let timer = 0;
    m.wake = () => {
      m.wake = null;
      clearTimeout(timer);
      setTimeout(resolve, 0);
    };
    // A hidden page's clock stands still: only being shown again, or
    // input, wakes the game then.
    if (ms >= 0 && !document.hidden)
      timer = setTimeout(() => { m.wake = null; resolve(); }, ms);
  });
});

// The picture as the canvas takes it (RGBA bytes, in the program's memory,
// `w` x `h`); the area at (x, y) goes into the canvas. The ImageData stays
// over that memory until the memory grows (its old buffer then is gone).
EM_JS(void, meldra_page_put, (const void* rgba, int w, int h, int x, int y, int aw, int ah), {
  const m = Module.meldra;
  if (!m.image || m.image.data.buffer !== HEAPU8.buffer || m.rgba !== rgba || m.image.width !== w ||
      m.image.height !== h) {
    m.image = new ImageData(new Uint8ClampedArray(HEAPU8.buffer, rgba, w * h * 4), w, h);
    m.rgba = rgba;
  }
  if (!m.context || m.context.canvas !== Module.canvas) m.context = Module.canvas.getContext("2d");
  m.context.putImageData(m.image, 0, 0, x, y, aw, ah);
});

EM_JS(int, meldra_page_take, (), {
  const q = Module.meldra.queue;
  if (q.length === 0) return -1;
  const [kind, value] = q.shift();
  return kind * 65536 + value;
});

EM_JS(int, meldra_page_pending, (), { return Module.meldra.queue.length; });

EM_JS(void, meldra_page_open_box, (int id, const char* caption, const char* text,
                                   const void* pixels, int w, int h,
                                   int ok_x, int ok_y, int ok_w, int ok_h), {
  // The picture's pixels are 0x00RRGGBB words; the page wants RGBA bytes.
  const src = HEAPU8.subarray(pixels, pixels + w * h * 4);
  const rgba = new Uint8ClampedArray(w * h * 4);
  for (let i = 0; i < w * h * 4; i += 4) {
    rgba[i] = src[i + 2];
    rgba[i + 1] = src[i + 1];
    rgba[i + 2] = src[i];
    rgba[i + 3] = 255;
  }
  const box = {id: id, caption: UTF8ToString(caption), text: UTF8ToString(text),
               width: w, height: h, rgba: rgba, ok: {x: ok_x, y: ok_y, w: ok_w, h: ok_h}};
  if (Module.showBox) Module.showBox(box);
  else console.log(box.caption + ": " + box.text);
});

EM_JS(void, meldra_page_close_box, (int id), {
  if (Module.closeBox) Module.closeBox(id);
});

EM_JS(void, meldra_page_ended, (), {
  if (Module.ended) Module.ended();
});
// clang-format on

namespace plat {

namespace {
void Start() {
  static bool started = false;
  if (started) return;
  started = true;
  meldra_page_start();
  // The game sleeps only in the page's sleep (PageWaitEvent), never in
  // SDL's: only that one is prepared to hand the browser its turn.
  SDL_SetHint(SDL_HINT_EMSCRIPTEN_ASYNCIFY, "0");
}

// The canvas's picture, the frame's pixels as RGBA bytes.
std::vector<std::uint32_t> g_rgba;
int g_w = 0, g_h = 0;

void ToRgba(const Canvas& frame, const Rect& a) {
  for (int y = a.y; y < a.y + a.h; ++y) {
    const Color* src = frame.Pixels() + std::size_t(y) * g_w + a.x;
    std::uint32_t* dst = g_rgba.data() + std::size_t(y) * g_w + a.x;
    for (int x = 0; x < a.w; ++x) {
      const Color c = src[x];  // 0x00RRGGBB; the bytes R, G, B, A in memory
      dst[x] = 0xff000000u | (c & 0xffu) << 16 | (c & 0xff00u) | (c >> 16 & 0xffu);
    }
  }
}
}  // namespace

bool InPage() { return true; }

std::int64_t ClockMicros() {
  Start();
  return std::int64_t(meldra_page_clock());
}

bool PageWaitEvent(SDL_Event& e, std::optional<std::int64_t> timeout_ms) {
  Start();
  if (SDL_PollEvent(&e)) return true;
  if (meldra_page_pending() > 0) return false;
  if (timeout_ms && *timeout_ms <= 0) return false;
  meldra_page_sleep(timeout_ms ? double(*timeout_ms) : -1.0);
  return SDL_PollEvent(&e) != 0;
}

int PagePresent(const Canvas& frame, std::span<const Rect> areas) {
  Start();
  const Rect all{0, 0, frame.Width(), frame.Height()};
  if (all.w != g_w || all.h != g_h) {  // the first frame: all of it
    g_w = all.w;
    g_h = all.h;
    g_rgba.assign(std::size_t(g_w) * g_h, 0xff000000u);
    ToRgba(frame, all);
    meldra_page_put(g_rgba.data(), g_w, g_h, 0, 0, g_w, g_h);
    return 1;
  }
  int n = 0;
  for (const Rect& area : areas) {
    const Rect a = area.Intersect(all);
    if (a.Empty()) continue;
    ToRgba(frame, a);
    meldra_page_put(g_rgba.data(), g_w, g_h, a.x, a.y, a.w, a.h);
    ++n;
  }
  return n;
}

std::optional<Event> PageTakeEvent() {
  Start();
  const int got = meldra_page_take();
  if (got < 0) return std::nullopt;
  const int kind = got >> 16, value = got & 0xffff;
  switch (kind) {
    case 1: return Event{Event::KeyDown, value};
    case 2: return Event{Event::KeyUp, value};
    case 3: return Event{Event::BoxOk, 0, 0, 0, value};
    default: return std::nullopt;
  }
}

void PageOpenBox(const MessageBox& box, const Canvas& picture, const Rect& ok) {
  Start();
  meldra_page_open_box(box.id, box.caption.c_str(), box.text.c_str(), picture.Pixels(),
                       picture.Width(), picture.Height(), ok.x, ok.y, ok.w, ok.h);
}

void PageCloseBox(int id) { meldra_page_close_box(id); }

void PageEnded() { meldra_page_ended(); }

}  // namespace plat
