// On the desktop: no page; the system's monotonic clock.
#include <chrono>

#include "host_page.h"

namespace plat {

bool InPage() { return false; }

// The steady clock's starting point is unspecified, so only the difference between two readings
// means anything.
std::int64_t ClockMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Returns at once, without waiting and with the event left untouched.
bool PageWaitEvent(SDL_Event&, std::optional<std::int64_t>) { return false; }
int PagePresent(const Canvas&, std::span<const Rect>) { return 0; }
std::optional<Event> PageTakeEvent() { return std::nullopt; }
void PageOpenBox(const MessageBox&, const Canvas&, const Rect&) {}
void PageCloseBox(int) {}
void PageEnded() {}

}  // namespace plat
