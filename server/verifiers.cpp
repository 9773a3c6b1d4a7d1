#include "server/verifiers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "server/log.h"
#include "server/metrics.h"
#include "server/verifier_process.h"

namespace scores {

struct Verifiers::Pool {
  Store& store;
  Metrics& metrics;
  VerifierOptions options;
  std::mutex mutex;
  std::condition_variable wake;
  long long wakes = 0;
  bool stopping = false;
  std::vector<std::thread> threads;

  // One thread of the pool with its verifier process: takes a run, has it
  // replayed, stores the verdict; looks again when woken, or after a
  // quarter of a second for runs queued by other processes.
  void Loop(int index) {
    // Each thread holds its leases under a name of its own, so that a run
    // can never be finished by two of them.
    const std::string worker = options.worker + "/" + std::to_string(index);
    VerifierProcess verifier(options.program, options.data_dir);
    long long seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        if (stopping) return;
        seen = wakes;
      }
      std::optional<Claimed> run;
      try {
        run = store.Claim(worker, options.lease_ms);
      } catch (const std::exception& e) {
        LogJson({{"event", "claim_failed"}, {"worker", worker}, {"error", e.what()}});
        Pause(std::chrono::seconds(1));
        continue;
      }
      if (!run) {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, std::chrono::milliseconds(250),
                      [&] { return stopping || wakes != seen; });
        continue;
      }
      const auto started = std::chrono::steady_clock::now();
      const runs::Outcome outcome = verifier.Verify(run->body, [&] {
        try {
          store.Renew(run->id, worker, options.lease_ms);
        } catch (const std::exception&) {
          // The lease runs out then, and another worker takes the run.
        }
      }, int(std::max<Millis>(100, options.lease_ms / 3)));
      if (outcome.reason_kind == "verifier_failed") {
        // Not the run's fault: it stays queued for when a verifier runs.
        LogJson({{"event", "verifier_failed"}, {"worker", worker}, {"error", outcome.reason}});
        Pause(std::chrono::seconds(1));
        continue;
      }
      const Verdict verdict = Judge(outcome, *run);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      // Only a verdict the store took is counted and logged as one: a
      // refused one (the lease went to another worker, who verifies the
      // run again) is said to be refused, with its reason.
      bool stored = false;
      try {
        stored = store.Finish(run->id, worker, verdict);
      } catch (const std::exception& e) {
        // The lease runs out, and the run is verified again.
        metrics.CountVerdict("not_stored", "database");
        LogJson({{"event", "finish_failed"}, {"worker", worker}, {"id", run->id}, {"error", e.what()}});
        continue;
      }
      if (!stored) {
        metrics.CountVerdict("refused", "lease_lost");
        LogJson({{"event", "refused"},
                 {"reason", "lease_lost"},
                 {"worker", worker},
                 {"id", run->id},
                 {"status", verdict.status},
                 {"ms", seconds * 1000}});
        continue;
      }
      if (options.stored) options.stored();
      metrics.ObserveVerification(seconds);
      metrics.CountVerdict(verdict.status, verdict.reason_kind);
      LogJson({{"event", "verified"},
               {"id", run->id},
               {"status", verdict.status},
               {"reason_kind", verdict.reason_kind},
               {"score", verdict.score},
               {"ms", seconds * 1000}});
    }
  }

  template <class Duration>
  void Pause(Duration d) {
    std::unique_lock lock(mutex);
    wake.wait_for(lock, d, [&] { return stopping; });
  }
};

Verifiers::Verifiers(Store& store, Metrics& metrics, VerifierOptions options)
    : pool_(new Pool{store, metrics, std::move(options)}) {
  namespace fs = std::filesystem;
  for (const char* folder : {"images", "media"})
    if (!fs::is_directory(fs::path(pool_->options.data_dir) / folder))
      throw std::runtime_error("the game's data is not in " + pool_->options.data_dir + " (no " +
                               folder + "/ there): give its folder with --data");
  for (int i = 0; i < pool_->options.processes; ++i)
    pool_->threads.emplace_back([this, i] { pool_->Loop(i); });
}

Verifiers::~Verifiers() {
  {
    std::lock_guard lock(pool_->mutex);
    pool_->stopping = true;
  }
  pool_->wake.notify_all();
  for (std::thread& t : pool_->threads) t.join();
}

void Verifiers::Wake() {
  {
    std::lock_guard lock(pool_->mutex);
    ++pool_->wakes;
  }
  pool_->wake.notify_one();
}

}  // namespace scores
