// The checks of a submission. UTF-8 is decoded here by hand: the standard
// library's converters are deprecated or locale-bound, and the rules needed
// (the exact set of well-formed sequences of RFC 3629) are a few lines.
// What a code point is (its category, whether it is white space) is ICU's.
#include "server/submission.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstdio>

namespace scores {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the code point starting at text[i] and moves i past it; -1 for
// a sequence that is not well-formed UTF-8 (i then moves by one byte).
long DecodeOne(std::string_view text, std::size_t& i) {
  // Plain char may be signed: without the cast, bytes from 0x80 up could turn negative and pass
  // for ASCII below.
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra;
  long cp;
  long min;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; 0x80 to 0xBF
  // are continuation bytes and cannot lead.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return -1;
  }
  // The last byte needed is text[i + extra], so that index must exist: 0xC3 as the final byte has
  // extra = 1 and i + 1 == size.
  if (i + extra >= text.size()) {  // cut off
    ++i;
    return -1;
  }
  for (int k = 1; k <= extra; ++k) {
    const std::uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte alone does not settle these: E0 80 80 decodes to 0, below its min of 0x800; ED
  // A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000, past the last code point.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += extra + 1;
  return cp;
}

bool IsLowerHex(std::string_view s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// The output may hold any bytes, NUL and broken UTF-8 included; callers check the decoded text
// themselves. On false, `out` keeps what was decoded before the bad escape.
bool DecodeQueryPart(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the input: "%4" is refused here, while "%41" passes and gives
      // 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= in.size()) return false;
      const int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own ++i steps past the '%'.
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

long long Utf8Length(std::string_view text) {
  long long n = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (DecodeOne(text, i) < 0) return -1;
    ++n;
  }
  return n;
}

namespace {

std::string CodePoint(long cp) {
  char text[24];
  // The mask keeps the number to six hex digits at most, so the text always fits the buffer;
  // shorter values are padded to four, as in U+00AD.
  std::snprintf(text, sizeof text, "U+%04lX", static_cast<unsigned long>(cp) & 0x1FFFFF);
  return text;
}

}  // namespace

std::string CheckName(std::string_view name) {
  if (name.empty()) return NameEmpty();
  long long n = 0;
  bool only_space = true;
  for (std::size_t i = 0; i < name.size();) {
    const long cp = DecodeOne(name, i);
    if (cp < 0) return "the name is not valid UTF-8 text";
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
      return "the name holds a control character";
    const auto c = static_cast<UChar32>(cp);
    // Not shown, yet they turn the text around or join what they sit
    // between: a name could look like another's.
    if (u_charType(c) == U_FORMAT_CHAR)
      return "the name holds " + CodePoint(cp) + ", an invisible format character";
    if (u_charType(c) == U_LINE_SEPARATOR || u_charType(c) == U_PARAGRAPH_SEPARATOR)
      return "the name holds " + CodePoint(cp) + ", a line or paragraph separator";
    only_space = only_space && u_isUWhiteSpace(c);
    ++n;
  }
  // Counted in code points, not bytes, and tested after the loop, so a name that is both too long
  // and holds a forbidden character is refused for the character.
  if (n > static_cast<long long>(kMaxNameCharacters)) return NameTooLong();
  if (only_space) return "the name is only white space";
  return "";
}

std::string CheckRunBody(std::string_view body) {
  if (body.empty()) return "the run file is empty";
  if (body.size() > kMaxRunBytes) return RunTooLarge();
  // NUL is well-formed UTF-8, so Utf8Length below would let it through. The size test comes first,
  // which bounds both scans of the body.
  if (body.find('\0') != std::string_view::npos)
    return "the run file is binary (it holds NUL bytes), not a run file's text";
  if (Utf8Length(body) < 0) return "the run file is not valid UTF-8 text";
  return "";
}

std::string ParseSubmitQuery(std::string_view query, SubmitQuery& out) {
  out = SubmitQuery{};
  bool have_name = false, have_session = false;
  while (!query.empty()) {
    // The query is split at '&' and '=' before anything is decoded, so an escaped %26 or %3D stays
    // part of a value. When no '&' is left, substr takes the whole rest and the loop ends after
    // this part.
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;  // "a=1&&b=2", a trailing '&'
    // A part without '=' is a key with an empty value: a bare "name" counts as given and is then
    // refused by CheckName as empty. Only the first '=' splits, so "name=a=b" gives "a=b".
    const std::size_t eq = part.find('=');
    std::string key, value;
    if (!DecodeQueryPart(part.substr(0, eq), key) ||
        (eq != std::string_view::npos && !DecodeQueryPart(part.substr(eq + 1), value)))
      return "the query holds a bad %-escape";
    if (key == "name") {
      if (have_name) return "the parameter \"name\" is given twice";
      have_name = true;
      out.name = std::move(value);
    } else if (key == "session") {
      if (have_session) return "the parameter \"session\" is given twice";
      have_session = true;
      out.session = std::move(value);
    } else {
      return "unknown parameter: only \"name\" and \"session\" are taken";
    }
  }
  if (!have_name) return "the parameter \"name\" is missing: the name for the board";
  if (std::string error = CheckName(out.name); !error.empty()) return error;
  // Tests have_session rather than an empty string: leaving the session out is fine, but
  // "session=" is refused.
  if (have_session && !IsSessionId(out.session)) return "unknown session";
  return "";
}

bool IsSessionId(std::string_view s) { return IsLowerHex(s, 32); }
bool IsRunId(std::string_view s) { return IsLowerHex(s, 32); }

bool IsTextPlain(std::string_view content_type) {
  // Without a ';' the find gives npos and substr keeps the whole header. "Text/Plain ;
  // charset=utf-8" is cut to "Text/Plain ", trimmed, then matched letter by letter.
  const std::size_t semi = content_type.find(';');
  std::string_view type = content_type.substr(0, semi);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  constexpr std::string_view kWanted = "text/plain";
  if (type.size() != kWanted.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    char c = type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWanted[i]) return false;
  }
  return true;
}

}  // namespace scores
