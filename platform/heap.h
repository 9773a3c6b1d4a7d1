// How the program's threads share the C heap: one small piece per
// operating system (platform/os/heap_glibc.cpp, heap_windows.cpp).
#pragma once

namespace plat {

// Lets every thread allocate from the one heap the main thread uses. The
// game's threads (the font lookup at start-up, the sound library's mixing,
// the controllers' watch) allocate little and rarely; a heap of their own
// each would keep its pages after they are done with them. Called before
// the first thread starts.
void UseOneHeap();

}  // namespace plat
