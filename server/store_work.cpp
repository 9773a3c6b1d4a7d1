/*
 * Post stamps each job with the steady clock and appends it to one deque, and the worker threads
 * in Loop take jobs from its front. A job runs with the mutex released, so a slow one holds up
 * neither Post nor the other workers. The mutex guards the deque and the stop flag alike.
 */
#include "server/store_work.h"

#include <algorithm>
#include <exception>

#include "server/log.h"

namespace scores {

StoreWork::StoreWork(int threads, std::size_t max_waiting, std::chrono::milliseconds max_wait)
    : max_waiting_(max_waiting), max_wait_(max_wait) {
  for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { Loop(); });
}

StoreWork::~StoreWork() {
  // Outlives the lock's scope, so the dropped jobs and what their closures hold are destroyed with
  // the mutex released.
  std::deque<std::pair<Clock::time_point, Job>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(waiting_);
  }
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool StoreWork::Post(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || waiting_.size() >= max_waiting_) return false;
    waiting_.emplace_back(Clock::now(), std::move(job));
  }
  ready_.notify_one();
  return true;
}

void StoreWork::Loop() {
  for (;;) {
    std::pair<Clock::time_point, Job> next;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    try {
      next.second(Clock::now() - next.first > max_wait_);
    } catch (const std::exception& e) {
      // The job's own answer failed (out of memory): that request is lost.
      LogJson({{"error", std::string("answering from the database: ") + e.what()}});
    }
  }
}

}  // namespace scores
