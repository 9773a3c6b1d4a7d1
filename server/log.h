// The service's log: one JSON object a line on standard error, each line
// written whole even when several threads write at once.
#pragma once

#include <nlohmann/json.hpp>

namespace scores {

// Writes `line`, an object without a "time" of its own, with a "time"
// field first (ISO 8601 UTC, milliseconds). Text that is not valid UTF-8
// (a request's path may be anything) is written with replacement
// characters, never raw.
void LogJson(const nlohmann::ordered_json& line);

// `value` as JSON text; bytes that are not valid UTF-8 become U+FFFD.
std::string JsonText(const nlohmann::json& value);
std::string JsonText(const nlohmann::ordered_json& value);

}  // namespace scores
