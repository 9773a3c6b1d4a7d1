// The service's clock: milliseconds since the Unix epoch, and the text the
// log and the API write them as. A header of its own, so that the log and
// the metrics need nothing of the API or the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace scores {

// Milliseconds since the Unix epoch, UTC.
using Millis = std::int64_t;

inline Millis NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Milliseconds since the epoch as ISO 8601 UTC with milliseconds:
// "2026-12-17T07:11:50.123Z".
inline std::string IsoTime(Millis t) {
  const std::time_t seconds = static_cast<std::time_t>(t >= 0 ? t / 1000 : (t - 999) / 1000);
  const int millis = static_cast<int>(t - static_cast<Millis>(seconds) * 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return text;
}

}  // namespace scores
