// What a submission must be before anything of it is stored: its query
// (the player's name, the session), its type and its body. Pure functions
// without the network or the store, so that the fuzz target
// (tests/fuzz/submission_fuzz.cpp) runs exactly what the service runs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "server/limits.h"

namespace scores {

// Decodes %XX escapes (and '+' as a space, as forms and URLSearchParams
// write it). False for a '%' that is not followed by two hex digits.
bool DecodeQueryPart(std::string_view in, std::string& out);

// Counts the code points of `text`, or -1 when it is not valid UTF-8
// (overlong forms, surrogates and values over U+10FFFF are not).
long long Utf8Length(std::string_view text);

// "" when `name` is a name a run may carry, else the sentence saying why not:
// valid UTF-8, 1 to 16 characters, none of them a control character (C0,
// DEL, C1), a format character (Unicode's category Cf: the direction
// overrides, zero-width characters, the byte order mark), or a line or
// paragraph separator, and not only white space. Everything else is stored
// as given.
std::string CheckName(std::string_view name);

// "" when `body` can be a run file: not empty, text (valid UTF-8 without
// NUL bytes), at most kMaxRunBytes. Else the sentence saying why not.
std::string CheckRunBody(std::string_view body);

struct SubmitQuery {
  std::string name;     // decoded, checked by CheckName
  std::string session;  // decoded; empty when none was given
};

// Reads the query of POST /api/runs ("name=...&session=..."; the part after
// '?', without it). "" when it is good, else the sentence saying why not:
// a missing or bad name, a bad session, an unknown or repeated parameter.
std::string ParseSubmitQuery(std::string_view query, SubmitQuery& out);

// A session as the service hands them out: 32 lower-case hex digits.
bool IsSessionId(std::string_view s);
// A run's id: 32 lower-case hex digits.
bool IsRunId(std::string_view s);

// Whether a Content-Type header names text/plain (any case, parameters
// such as a charset allowed).
bool IsTextPlain(std::string_view content_type);

}  // namespace scores
