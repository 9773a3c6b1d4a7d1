/*
 * Keeps running counts in memory and writes them, with the store's figures passed in by the
 * caller, as one text page for Prometheus. The counting methods may be called from different
 * threads, and each takes the one mutex for a short update. Prometheus() first writes the families
 * built from its arguments, which need no lock, then takes the same mutex for the families built
 * from the members. The members start at zero with the object, so their figures cover its lifetime
 * and not the database's.
 */
#include "server/metrics.h"

#include <cmath>
#include <cstdio>

namespace scores {

namespace {

// A label's value as the text format wants it: backslash, quote and line
// feed escaped.
std::string LabelValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Nine significant digits keep the bucket bounds as they are written (0.005, 2.5, 30), while a
// long sum is rounded: 1234567.891 becomes 1234567.89.
std::string Number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

// The format wants these two lines once per name, ahead of its samples. The help text goes out
// unescaped, so it must hold no line feed or backslash.
void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

}  // namespace

void Metrics::CountRequest(int status) {
  std::lock_guard lock(mutex_);
  ++requests_[status];
}

void Metrics::ObserveVerification(double seconds) {
  // Negated because a comparison with NaN is false: "seconds < 0" would let NaN through, and one
  // NaN would spoil the sum for good.
  if (!(seconds >= 0)) seconds = 0;  // NaN or a clock gone backwards
  std::lock_guard lock(mutex_);
  ++verifications_;
  verification_seconds_ += seconds;
  // Only the first bound that fits is counted: 0.03 s goes to the 0.05 bucket alone. A time of 40
  // s fits none and shows only in verifications_ and the sum.
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    if (seconds <= kBuckets[i]) {
      ++buckets_[i];
      break;
    }
  }
}

void Metrics::CountVerdict(RunStatus status, ReasonKind reason) {
  // Takes no lock here: the overload called locks the mutex, which is not recursive.
  CountVerdict(Name(status), Name(reason));
}

void Metrics::CountVerdict(const std::string& outcome, const std::string& reason) {
  std::lock_guard lock(mutex_);
  ++verdicts_[{outcome, reason}];
}

void Metrics::CountBoardRefresh(bool done) {
  std::lock_guard lock(mutex_);
  ++(done ? board_refreshes_done_ : board_refreshes_failed_);
}

std::string Metrics::Prometheus(const std::map<RunStatus, long long>& runs_by_status,
                                long long duplicates,
                                const std::map<ReasonKind, long long>& rejected_by_reason,
                                long long queue_depth) const {
  std::string out;
  Family(out, "meldra_scores_runs", "gauge", "Runs stored, by status.");
  // Every status is listed, also at zero, so that a graph starts at once;
  // the labels in the order of their names.
  std::map<std::string, long long> by_status;
  for (const auto& [status, name] : Names<RunStatus>::table) by_status[name] = 0;
  // Assigned after the zeros, so a status the store did not report stays listed at 0.
  for (const auto& [status, n] : runs_by_status) by_status[Name(status)] = n;
  if (duplicates > 0) by_status["duplicate"] = duplicates;
  for (const auto& [status, n] : by_status)
    out += "meldra_scores_runs{status=\"" + LabelValue(status) + "\"} " + std::to_string(n) + "\n";

  Family(out, "meldra_scores_runs_rejected", "gauge", "Rejected runs, by the kind of their reason.");
  std::map<std::string, long long> by_reason;
  // Added rather than assigned, so kinds that share a name would make one sample, not a repeated
  // one.
  for (const auto& [reason, n] : rejected_by_reason) by_reason[Name(reason)] += n;
  for (const auto& [reason, n] : by_reason)
    out += "meldra_scores_runs_rejected{reason=\"" + LabelValue(reason) + "\"} " +
           std::to_string(n) + "\n";

  Family(out, "meldra_scores_queue_depth", "gauge", "Runs waiting for a verifier.");
  out += "meldra_scores_queue_depth " + std::to_string(queue_depth) + "\n";

  // Held until the return, so that buckets, sum and count belong to the same moment; counting
  // threads wait meanwhile.
  std::lock_guard lock(mutex_);
  Family(out, "meldra_scores_verification_seconds", "histogram",
         "Time from a verifier taking a run to its verdict, in this process's pool.");
  // The format's buckets each include the smaller ones: stored counts 2, 0, 1 are written as 2, 2,
  // 3.
  long long cumulative = 0;
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    cumulative += buckets_[i];
    out += "meldra_scores_verification_seconds_bucket{le=\"" + Number(kBuckets[i]) + "\"} " +
           std::to_string(cumulative) + "\n";
  }
  // The total, not the running sum, because it also has the times above the last bound; it thus
  // equals the count below.
  out += "meldra_scores_verification_seconds_bucket{le=\"+Inf\"} " +
         std::to_string(verifications_) + "\n";
  out += "meldra_scores_verification_seconds_sum " + Number(verification_seconds_) + "\n";
  out += "meldra_scores_verification_seconds_count " + std::to_string(verifications_) + "\n";

  Family(out, "meldra_scores_verdicts_total", "counter",
         "Verdicts of this process's verifiers, by what became of them (verified, rejected, "
         "refused, not_stored) and their reason.");
  for (const auto& [key, n] : verdicts_)
    out += "meldra_scores_verdicts_total{outcome=\"" + LabelValue(key.first) + "\",reason=\"" +
           LabelValue(key.second) + "\"} " + std::to_string(n) + "\n";

  Family(out, "meldra_scores_board_refreshes_total", "counter",
         "Looks of this process's board in memory at what other processes changed, by outcome "
         "(done, failed).");
  out += "meldra_scores_board_refreshes_total{outcome=\"done\"} " +
         std::to_string(board_refreshes_done_) + "\n";
  out += "meldra_scores_board_refreshes_total{outcome=\"failed\"} " +
         std::to_string(board_refreshes_failed_) + "\n";

  Family(out, "meldra_scores_http_requests_total", "counter",
         "HTTP requests answered by this process, by status code.");
  for (const auto& [status, n] : requests_)
    out += "meldra_scores_http_requests_total{code=\"" + std::to_string(status) + "\"} " +
           std::to_string(n) + "\n";
  return out;
}

}  // namespace scores
