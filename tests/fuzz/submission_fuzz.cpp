// Fuzz target: what the score service checks of a submission before it
// stores anything: the query (name and session), the Content-Type and the
// body. The input is "QUERY\nCONTENT-TYPE\nBODY". The checks are held to
// what they promise: a name let through is 1 to 16 characters of UTF-8
// without control characters, format characters or line separators (as
// ICU classes them), not only white space, and comes back the same when sent again,
// %-escaped; a body let through is text; UTF-8 is judged alike by an
// independent decoder here.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unicode/uchar.h>

#include "server/submission.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

// A second decoder, written differently (by the table of RFC 3629's
// well-formed byte sequences): the code points, or -1. `has_control`: a
// code point that no name may hold, `all_space`: only white space.
long long ReferenceLength(std::string_view s, bool& has_control, bool* all_space = nullptr) {
  has_control = false;
  if (all_space) *all_space = true;
  long long n = 0;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  const auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  while (i < s.size()) {
    const unsigned b = at(i);
    std::size_t len;
    unsigned lo2 = 0x80, hi2 = 0xBF;
    if (b <= 0x7F) len = 1;
    else if (in(b, 0xC2, 0xDF)) len = 2;
    else if (b == 0xE0) len = 3, lo2 = 0xA0;
    else if (in(b, 0xE1, 0xEC) || in(b, 0xEE, 0xEF)) len = 3;
    else if (b == 0xED) len = 3, hi2 = 0x9F;
    else if (b == 0xF0) len = 4, lo2 = 0x90;
    else if (in(b, 0xF1, 0xF3)) len = 4;
    else if (b == 0xF4) len = 4, hi2 = 0x8F;
    else return -1;
    if (i + len > s.size()) return -1;
    if (len > 1 && !in(at(i + 1), lo2, hi2)) return -1;
    for (std::size_t k = 2; k < len; ++k)
      if (!in(at(i + k), 0x80, 0xBF)) return -1;
    if (b < 0x20 || b == 0x7F) has_control = true;
    if (b == 0xC2 && in(at(i + 1), 0x80, 0x9F)) has_control = true;  // C1
    static constexpr unsigned kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    UChar32 cp = static_cast<UChar32>(b & kLeadMask[len]);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | static_cast<UChar32>(at(i + k) & 0x3F);
    const int type = u_charType(cp);
    if (type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR)
      has_control = true;
    if (all_space && !u_isUWhiteSpace(cp)) *all_space = false;
    i += len;
    ++n;
  }
  return n;
}

std::string Escape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t first = input.find('\n');
  const std::string_view query = input.substr(0, first);
  std::string_view rest = first == std::string_view::npos ? std::string_view{} : input.substr(first + 1);
  const std::size_t second = rest.find('\n');
  const std::string_view type = rest.substr(0, second);
  const std::string_view body =
      second == std::string_view::npos ? std::string_view{} : rest.substr(second + 1);

  scores::SubmitQuery q;
  const std::string error = scores::ParseSubmitQuery(query, q);
  if (error.empty()) {
    bool control = false, space = false;
    const long long n = ReferenceLength(q.name, control, &space);
    Require(n >= 1 && n <= 16 && !control && !space);
    Require(scores::Utf8Length(q.name) == n);
    Require(q.session.empty() || scores::IsSessionId(q.session));
    // The same name and session sent again, escaped byte for byte.
    scores::SubmitQuery again;
    std::string sent = "name=" + Escape(q.name);
    if (!q.session.empty()) sent += "&session=" + q.session;
    Require(scores::ParseSubmitQuery(sent, again).empty());
    Require(again.name == q.name && again.session == q.session);
  } else {
    Require(q.name.size() <= query.size());  // nothing made up
  }

  // The name check alone, on the raw line as a name.
  bool control = false, space = false;
  const long long n = ReferenceLength(query, control, &space);
  Require(scores::CheckName(query).empty() == (n >= 1 && n <= 16 && !control && !space));
  Require(scores::Utf8Length(query) == n);

  // The body.
  const bool text = !body.empty() && body.size() <= scores::kMaxRunBytes &&
                    body.find('\0') == std::string_view::npos &&
                    ReferenceLength(body, control) >= 0;
  Require(scores::CheckRunBody(body).empty() == text);

  // The type: text/plain with any case, blanks and parameters, nothing else.
  const bool plain = scores::IsTextPlain(type);
  if (plain) {
    std::string head(type.substr(0, type.find(';')));
    std::string trimmed;
    for (char c : head)
      if (c != ' ' && c != '\t') trimmed += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    Require(trimmed == "text/plain");
  }
  return 0;
}
