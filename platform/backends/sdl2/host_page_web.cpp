// In the browser. The page's state lives in Module.meldra: its clock, which
// stands still while the tab is hidden (so the game holds still there and
// goes on where it stood, without a burst of missed ticks), the game's
// sleep and what wakes it, and the input that comes from the page itself.
// The page (index.html) draws the boxes through Module.showBox and
// Module.closeBox, and the end through Module.ended.
#include <SDL.h>
#include <emscripten.h>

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
  if (!started) meldra_page_start();
  started = true;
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
