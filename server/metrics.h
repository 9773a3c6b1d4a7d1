// What the service counts for GET /metrics: the requests it answered by
// status code, the verdicts of its verifiers by what became of them, and how
// long verifications took, beside the store's counts of runs. Safe to use
// from any thread.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "server/verdict.h"

namespace scores {

class Metrics {
 public:
  // One request answered with `status`.
  void CountRequest(int status);
  // One run verified or rejected by a verifier, after `seconds` of it,
  // its verdict stored.
  void ObserveVerification(double seconds);
  // A verdict of this process's verifiers stored: verified, or rejected
  // with the kind of its reason.
  void CountVerdict(RunStatus status, ReasonKind reason);
  // What else became of one: "refused" (the store would not take it:
  // `reason` "lease_lost" when the run's lease had gone to another worker)
  // or "not_stored" (the database failed; `reason` "database").
  void CountVerdict(const std::string& outcome, const std::string& reason);
  // One look of the board kept in memory at what other processes changed
  // (BoardCache's refresh): done, or failed (the database did not answer;
  // the board stays as it was until a refresh is done).
  void CountBoardRefresh(bool done);

  // The Prometheus text format (0.0.4): the stored runs by status (the
  // duplicates apart from the verified ones, listed when there are any)
  // and the rejected ones by reason, and the queue (the store's counts),
  // then this process's own figures.
  std::string Prometheus(const std::map<RunStatus, long long>& runs_by_status,
                         long long duplicates,
                         const std::map<ReasonKind, long long>& rejected_by_reason,
                         long long queue_depth) const;

  // The upper bounds of the verification-time histogram, in seconds.
  static constexpr std::array<double, 12> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                      0.5,   1,    2.5,   5,    10,  30};

 private:
  mutable std::mutex mutex_;
  std::map<int, long long> requests_;
  std::map<std::pair<std::string, std::string>, long long> verdicts_;  // (outcome, reason)
  std::array<long long, kBuckets.size()> buckets_{};  // not cumulative
  long long verifications_ = 0;
  long long board_refreshes_done_ = 0;
  long long board_refreshes_failed_ = 0;
  double verification_seconds_ = 0;
};

}  // namespace scores
