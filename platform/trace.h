// Timing traces for the benchmarks in bench/, each switched on by its own
// environment variable and read once at start-up:
//   MELDRA_TRACE_FIRST_FRAME=1  start-up phases up to the first frame on screen
//   MELDRA_TRACE_TICKS=1        every timer tick against its deadline
//   MELDRA_TRACE_INPUT=1        key arrivals and the presents after them
// Lines go to standard error as "meldra-trace WHAT ...", times in
// nanoseconds of CLOCK_MONOTONIC. Switched off, a trace point is one test of
// a flag that never changes.
#pragma once

#include <cstdint>

namespace plat::trace {

struct Switches {
  bool first_frame = false;
  bool ticks = false;
  bool input = false;
};

// Filled in from the environment before main runs.
extern const Switches on;

std::int64_t MonotonicNs();

// "meldra-trace phase NAME NS [DETAIL]": a start-up phase has ended.
void Phase(const char* name, const char* detail = "");
// "meldra-trace tick TIMER DUE_MS LATE_US".
void Tick(const char* timer, std::int64_t due_ms, std::int64_t late_us);
// "meldra-trace key VK NS".
void Key(int vk);
// "meldra-trace present NS X Y W H".
void Present(int x, int y, int w, int h);

}  // namespace plat::trace
