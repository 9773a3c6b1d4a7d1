// The requests that need the database are answered on threads of their
// own, never on the HTTP server's: a database that is slow or cut off
// then holds up only them, while the pages, /api/ and the game's files
// are still answered at once. What waits is bounded too: at most
// `max_waiting` requests in line (beyond that, Post refuses at once), and
// one that waited longer than `max_wait` for a thread is told so without
// asking the database (the store's own calls have their deadlines), so
// that every such request is answered within seconds, if only with a 503.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace scores {

class StoreWork {
 public:
  // `late` is true for a job that waited longer than max_wait.
  using Job = std::function<void(bool late)>;

  StoreWork(int threads, std::size_t max_waiting, std::chrono::milliseconds max_wait);
  // Waits for the jobs running; those still waiting are dropped unrun.
  ~StoreWork();
  StoreWork(const StoreWork&) = delete;
  StoreWork& operator=(const StoreWork&) = delete;

  // Queues `job`; false, and the job is not run, when the line is full.
  bool Post(Job job);

 private:
  using Clock = std::chrono::steady_clock;
  void Loop();

  const std::size_t max_waiting_;
  const std::chrono::milliseconds max_wait_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::pair<Clock::time_point, Job>> waiting_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace scores
