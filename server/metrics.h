// What the service counts for GET /metrics: the requests it answered by
// status code and how long verifications took, beside the store's counts
// of runs. Safe to use from any thread.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <string>

#include "server/store.h"

namespace scores {

class Metrics {
 public:
  // One request answered with `status`.
  void CountRequest(int status);
  // One run verified or rejected by a verifier, after `seconds` of it.
  void ObserveVerification(double seconds);

  // The Prometheus text format (0.0.4): runs by status and by rejection
  // reason and the queue from `counts`, then this process's own figures.
  std::string Prometheus(const Counts& counts) const;

  // The upper bounds of the verification-time histogram, in seconds.
  static constexpr std::array<double, 12> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                      0.5,   1,    2.5,   5,    10,  30};

 private:
  mutable std::mutex mutex_;
  std::map<int, long long> requests_;
  std::array<long long, kBuckets.size()> buckets_{};  // not cumulative
  long long verifications_ = 0;
  double verification_seconds_ = 0;
};

}  // namespace scores
