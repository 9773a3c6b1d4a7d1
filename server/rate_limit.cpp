#include "server/rate_limit.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace scores {

std::string RateKey(const std::string& address) {
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address(address, ec);
  if (ec || !parsed.is_v6()) return address;
  auto v6 = parsed.to_v6();
  if (v6.is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

int RateLimiter::Take(const std::string& address, Millis now) {
  if (per_minute_ <= 0) return 0;  // no limit
  std::lock_guard lock(mutex_);
  if (now - last_forget_ >= kWindow) Forget(now);
  std::deque<Millis>& times = recent_[RateKey(address)];
  while (!times.empty() && times.front() <= now - kWindow) times.pop_front();
  if (static_cast<int>(times.size()) >= per_minute_) {
    const Millis wait = times.front() + kWindow - now;
    return static_cast<int>(std::max<Millis>(1, (wait + 999) / 1000));
  }
  times.push_back(now);
  return 0;
}

std::size_t RateLimiter::Addresses() const {
  std::lock_guard lock(mutex_);
  return recent_.size();
}

// Once a minute, the addresses whose last request is a minute old go, so
// that the table holds only those of the last minute.
void RateLimiter::Forget(Millis now) {
  last_forget_ = now;
  for (auto it = recent_.begin(); it != recent_.end();) {
    if (it->second.empty() || it->second.back() <= now - kWindow)
      it = recent_.erase(it);
    else
      ++it;
  }
}

}  // namespace scores
