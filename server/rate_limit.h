// How many requests of a kind one address may make in a minute: the times
// of its last N requests are kept, and the N+1st inside the minute is
// refused until the oldest of them is a minute old. An IPv6 client counts
// by its /64, the block one machine is usually given.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/clock.h"

namespace scores {

class RateLimiter {
 public:
  explicit RateLimiter(int per_minute) : per_minute_(per_minute) {}

  // Counts a request of `address` at `now` and returns 0 when it may be
  // served; else the whole seconds after which the next one will be (at
  // least 1), and the request is not counted.
  int Take(const std::string& address, Millis now);

  // The addresses kept, for the tests of forgetting.
  std::size_t Addresses() const;

  static constexpr Millis kWindow = 60000;

 private:
  void Forget(Millis now);

  const int per_minute_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::deque<Millis>> recent_;
  Millis last_forget_ = 0;
};

// The key an address counts under: the address itself for IPv4, its first
// four groups (the /64) for IPv6.
std::string RateKey(const std::string& address);

}  // namespace scores
