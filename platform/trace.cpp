#include "trace.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace plat::trace {
namespace {

bool Set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::strcmp(v, "0") != 0;
}

Switches Read() {
  return {Set("MELDRA_TRACE_FIRST_FRAME"), Set("MELDRA_TRACE_TICKS"),
          Set("MELDRA_TRACE_INPUT")};
}

// One write per line, so that lines from two threads never mix.
void Write(const char* fmt, auto... args) {
  char line[160];
  const int n = std::snprintf(line, sizeof line, fmt, args...);
  if (n <= 0) return;
  const unsigned size = std::size_t(n) < sizeof line ? unsigned(n) : unsigned(sizeof line - 1);
#ifdef _WIN32
  (void)!::_write(2, line, size);
#else
  (void)!::write(2, line, size);
#endif
}

}  // namespace

const Switches on = Read();

std::int64_t MonotonicNs() {
  // The system's monotonic clock (CLOCK_MONOTONIC on Linux), which other
  // programs that read these lines share.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Phase(const char* name, const char* detail) {
  Write("meldra-trace phase %s %lld %s\n", name, (long long)MonotonicNs(), detail);
#ifdef __linux__
  // The resident memory so far, in kB: which phase the peak comes from.
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    long size = 0, resident = 0, shared = 0;  // in pages
    const long kb = sysconf(_SC_PAGESIZE) / 1024;
    if (std::fscanf(f, "%ld %ld %ld", &size, &resident, &shared) == 3)
      Write("meldra-trace memory %s %ld %ld\n", name, resident * kb, shared * kb);
    std::fclose(f);
  }
#endif
}

void Tick(const char* timer, std::int64_t due_ms, std::int64_t late_us) {
  Write("meldra-trace tick %s %lld %lld\n", timer, (long long)due_ms, (long long)late_us);
}

void Key(int vk) { Write("meldra-trace key %d %lld\n", vk, (long long)MonotonicNs()); }

void Present(int x, int y, int w, int h) {
  Write("meldra-trace present %lld %d %d %d %d\n", (long long)MonotonicNs(), x, y, w, h);
}

}  // namespace plat::trace
