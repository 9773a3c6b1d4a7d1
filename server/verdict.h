// What the service says of a run, as the service's code passes it around:
// its status, the board's list it belongs to, and the kind of reason it
// was rejected for. Each has one table of its names, the text the database
// holds and the JSON, the metrics and the log show; the names are turned
// into values only where they meet those (the stores' binds and reads,
// the answers, the metrics, the log lines), and back by the same table.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

namespace scores {

// A stored run's status. What the answers call "duplicate" is a verified
// run with same_as set; it is no status of its own.
enum class RunStatus { kQueued, kVerified, kRejected };

// The board's list a verified run belongs to: "live" (checked against a
// session's wall clock) or "all"; none for a run not verified.
enum class RunList { kNone, kLive, kAll };

// Why a run was rejected, in a word for the metrics: the replay's own
// reasons (runs::Outcome::reason_kind: version, bad_line, no_game_ended,
// final_state, game_time_limit, error), the verifier's limits and faults,
// and a run played faster than its session's clock allows. None for a run
// not rejected. "verifier_failed" is never stored: the run stays queued.
enum class ReasonKind {
  kNone,
  kVersion,
  kBadLine,
  kNoGameEnded,
  kFinalState,
  kGameTimeLimit,
  kError,
  kCpuLimit,
  kMemoryLimit,
  kCrashed,
  kVerifierFailed,
  kTooFast,
};

template <class E>
struct Named {
  E value;
  const char* name;
};

// The tables: every value once, with its name.
template <class E>
struct Names;
template <>
struct Names<RunStatus> {
  static constexpr Named<RunStatus> table[] = {
      {RunStatus::kQueued, "queued"},
      {RunStatus::kVerified, "verified"},
      {RunStatus::kRejected, "rejected"},
  };
};
template <>
struct Names<RunList> {
  static constexpr Named<RunList> table[] = {
      {RunList::kNone, ""},
      {RunList::kLive, "live"},
      {RunList::kAll, "all"},
  };
};
template <>
struct Names<ReasonKind> {
  static constexpr Named<ReasonKind> table[] = {
      {ReasonKind::kNone, ""},
      {ReasonKind::kVersion, "version"},
      {ReasonKind::kBadLine, "bad_line"},
      {ReasonKind::kNoGameEnded, "no_game_ended"},
      {ReasonKind::kFinalState, "final_state"},
      {ReasonKind::kGameTimeLimit, "game_time_limit"},
      {ReasonKind::kError, "error"},
      {ReasonKind::kCpuLimit, "cpu_limit"},
      {ReasonKind::kMemoryLimit, "memory_limit"},
      {ReasonKind::kCrashed, "crashed"},
      {ReasonKind::kVerifierFailed, "verifier_failed"},
      {ReasonKind::kTooFast, "too_fast"},
  };
};

// A value's name. Every value is in its table (checked at the end).
template <class E>
constexpr const char* Name(E value) {
  for (const Named<E>& n : Names<E>::table)
    if (n.value == value) return n.name;
  return "";
}

// The value of a name; nothing for a name the table does not hold.
template <class E>
constexpr std::optional<E> Parse(std::string_view name) {
  for (const Named<E>& n : Names<E>::table)
    if (name == n.name) return n.value;
  return std::nullopt;
}

// The list a verified run belongs to: a verified run belongs to one.
enum class VerifiedList { kLive, kAll };

constexpr RunList ListOf(VerifiedList list) {
  return list == VerifiedList::kLive ? RunList::kLive : RunList::kAll;
}

// The kind of a rejection's reason: a ReasonKind, never none. One the code
// names is checked when it compiles (`ReasonKind::kNone` does not); one
// that comes as text from outside is read by Of, which may find none.
class RejectionKind {
 public:
  consteval RejectionKind(ReasonKind kind) : kind_(kind) {
    if (kind == ReasonKind::kNone) throw "a rejection's reason has a kind";
  }
  // The kind of that name; nothing for none or a name the table does not hold.
  static constexpr std::optional<RejectionKind> Of(std::string_view name) {
    const std::optional<ReasonKind> kind = Parse<ReasonKind>(name);
    if (!kind || *kind == ReasonKind::kNone) return std::nullopt;
    return RejectionKind(*kind, Checked{});
  }
  constexpr ReasonKind kind() const { return kind_; }

 private:
  struct Checked {};
  constexpr RejectionKind(ReasonKind kind, Checked) : kind_(kind) {}
  ReasonKind kind_;
};

namespace verdict_names_check {
// Each table holds the enum's values in their order, each once.
template <class E, std::size_t N>
constexpr bool InOrder(const Named<E> (&table)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    if (static_cast<std::size_t>(table[i].value) != i) return false;
  return true;
}
static_assert(InOrder(Names<RunStatus>::table) && std::size(Names<RunStatus>::table) == 3);
static_assert(InOrder(Names<RunList>::table) && std::size(Names<RunList>::table) == 3);
static_assert(InOrder(Names<ReasonKind>::table) &&
              std::size(Names<ReasonKind>::table) ==
                  static_cast<std::size_t>(ReasonKind::kTooFast) + 1);
}  // namespace verdict_names_check

}  // namespace scores
