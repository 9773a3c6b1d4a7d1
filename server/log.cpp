#include "server/log.h"

#include <unistd.h>

#include <cerrno>

#include <mutex>

#include "server/clock.h"

namespace scores {

std::string JsonText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string JsonText(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void LogJson(const nlohmann::ordered_json& line) {
  // The time, then the line's own fields as they are written: the line is
  // not built again as an object with the time in front.
  std::string text = "{\"time\":\"" + IsoTime(NowMillis()) + '"';
  const std::string fields = JsonText(line);
  if (line.is_object() && fields.size() > 2) {
    text += ',';
    text.append(fields, 1, std::string::npos);
  } else {
    text += '}';
  }
  text += '\n';
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // One write for the whole line: a line never mixes with another's.
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // standard error gone: the log is lost, the service goes on
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace scores
