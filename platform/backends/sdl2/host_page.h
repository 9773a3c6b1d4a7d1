// The web page around the game, where it plays in a browser: the page's
// clock, which stops while the tab is hidden; sleeping that gives the
// browser its turn; and the message boxes, which the page draws over the
// game's canvas (the browser gives the program one canvas, no windows of
// its own). On the desktop there is no page (host_page_none.cpp); in the
// browser, host_page_web.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/backend.h"
#include "platform/canvas.h"

union SDL_Event;

namespace plat {

// Whether the game plays in a page.
bool InPage();

// Microseconds on a monotonic clock: the system's, or in the page the
// browser's, standing still while the page is hidden.
std::int64_t ClockMicros();

// The page's sleep: waits up to `timeout_ms` (none: no limit) for SDL's next
// event, which lands in `e`; false when none came (the time was up, or the
// page woke the game for something of its own, see PageTakeEvent).
bool PageWaitEvent(SDL_Event& e, std::optional<std::int64_t> timeout_ms);

// Puts the frame's `areas` into the page's canvas, at one canvas pixel per
// pixel of the frame; the number of areas put (none on the desktop, where
// the window gets them).
int PagePresent(const Canvas& frame, std::span<const Rect> areas);

// Input that comes from the page itself: its touch buttons (as keys) and
// its boxes' OK.
std::optional<Event> PageTakeEvent();

// A box over the game's canvas: its picture, drawn as the desktop box's
// window, with the OK button at `ok`.
void PageOpenBox(const MessageBox& box, const Canvas& picture, const Rect& ok);
void PageCloseBox(int id);

// The game is over (where the desktop program ends): the page says so.
void PageEnded();

}  // namespace plat
