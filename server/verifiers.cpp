#include "server/verifiers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "server/log.h"
#include "server/metrics.h"
#include "server/verifier_process.h"

namespace scores {

namespace {

using Clock = std::chrono::steady_clock;

// How often the pool looks for runs queued by other processes while a
// verifier waits for one, when nobody wakes it.
constexpr auto kLookAgain = std::chrono::milliseconds(250);
// How long the pool waits after a claim the store failed.
constexpr auto kAfterFailure = std::chrono::seconds(1);
// A replay shorter than this has its verifier's next runs claimed while it
// replays, kAheadRuns of them, so that the verifier does not wait for the
// store between runs: a round trip to a distant database, or the turn for
// SQLite's one writer, which a commit of submissions holds for its sync
// (a few milliseconds, a replay's time). A longer one's next run is claimed
// when it ends, so that one address's backlog of long runs holds up
// another's run by no more than a run or so (a short one's, by that run and
// the next two: at most a tenth of a second more).
constexpr double kAheadAtMost = 0.05;
constexpr std::size_t kAheadRuns = 2;

}  // namespace

// The verifier threads replay; two threads of the pool's own do all that
// the store is asked, so that a verifier never waits for a verdict to be
// stored: the claimer takes a run for every verifier that needs one in one
// statement (each under its verifier's own lease), the clerk stores the
// verdicts that came in, as many at once as there are.
struct Verifiers::Pool {
  Store& store;
  Metrics& metrics;
  VerifierOptions options;

  // What a verifier thread holds: the runs claimed for it that it has not
  // begun (the next one, while it replays one), and its state.
  struct Slot {
    std::string worker;  // the name its leases are held under
    std::deque<Claimed> next;
    bool replaying = false;
    bool ahead = false;  // its next runs are claimed while it replays
    bool gone = false;   // its thread ended
  };
  struct Pending {
    Finished finished;
    double seconds = 0;  // the replay's
  };

  std::mutex mutex;
  std::condition_variable claimer_cv, clerk_cv, slot_cv;
  std::vector<Slot> slots;
  std::vector<Pending> verdicts;  // to be stored
  std::vector<Held> cut_off;      // the runs the stop came in the middle of
  long long wakes = 0;
  bool needed = false;            // a verifier began a run or needs one
  bool stopping = false;          // the verifiers stop
  bool clerk_stopping = false;    // the verifiers are gone: the clerk stores what is left
  // The same, for a verifier in the middle of a run: it gives up at once,
  // and the run stays queued for the next start or another worker.
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::thread claimer, clerk;

  // One verifier thread with its process: replays the runs claimed for it,
  // one after the other, and hands each verdict to the clerk.
  void Loop(int index) {
    VerifierProcess verifier(options.program, options.data_dir);
    verifier.StopWhen(&stop);
    Slot& slot = slots[index];
    const std::string& worker = slot.worker;
    for (;;) {
      Claimed run;
      // The run after it, when it is claimed already: the verifier has it
      // in its pipe while it replays this one.
      std::optional<std::string> after;
      {
        std::unique_lock lock(mutex);
        slot_cv.wait(lock, [&] { return stopping || !slot.next.empty(); });
        if (stopping) break;
        run = std::move(slot.next.front());
        slot.next.pop_front();
        if (!slot.next.empty()) after = slot.next.front().body;
        slot.replaying = true;
        needed = true;
      }
      claimer_cv.notify_one();
      const auto started = Clock::now();
      // The leases of the run it replays and of the next one it holds.
      const runs::Outcome outcome = verifier.Verify(run.body, [&] {
        std::vector<std::string> held{run.id};
        {
          std::lock_guard lock(mutex);
          for (const Claimed& c : slot.next) held.push_back(c.id);
        }
        for (const std::string& id : held) {
          try {
            if (store.Renew(id, worker, options.lease_ms) || id == run.id) continue;
          } catch (const std::exception&) {
            continue;  // the lease runs out then, and another worker takes the run
          }
          // The next run's lease went to another worker: not replayed here.
          std::lock_guard lock(mutex);
          slot.next.erase(std::remove_if(slot.next.begin(), slot.next.end(),
                                         [&](const Claimed& c) { return c.id == id; }),
                          slot.next.end());
        }
      }, int(std::max<Millis>(100, options.lease_ms / 3)), after ? &*after : nullptr);
      if (stop) {
        std::lock_guard lock(mutex);
        cut_off.push_back({run.id, worker});
        break;
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
      if (KindOf(outcome) == ReasonKind::kVerifierFailed) {
        // Not the run's fault: it stays queued for when a verifier runs.
        LogJson({{"event", "verifier_failed"}, {"worker", worker}, {"error", outcome.reason}});
        {
          std::lock_guard lock(mutex);
          slot.replaying = false;
          slot.ahead = false;
        }
        Pause(kAfterFailure);
        {
          std::lock_guard lock(mutex);
          needed = true;
        }
        claimer_cv.notify_one();
        continue;
      }
      Pending verdict{Finished{run.id, worker, Judge(outcome, run)}, seconds};
      {
        std::lock_guard lock(mutex);
        verdicts.push_back(std::move(verdict));
        slot.replaying = false;
        slot.ahead = seconds < kAheadAtMost;
        needed = true;
      }
      clerk_cv.notify_one();
      claimer_cv.notify_one();
    }
    std::lock_guard lock(mutex);
    slot.gone = true;
  }

  // Claims a run for each verifier that has none to begin next (while it
  // replays, too, and up to kAheadRuns, for one whose runs are short): one
  // statement for all.
  void Claimer() {
    std::map<std::string, int> slot_of;
    for (int i = 0; i < int(slots.size()); ++i) slot_of[slots[i].worker] = i;
    long long seen = -1;
    auto not_before = Clock::now();
    // Who is named first takes the first run: each claim begins one
    // verifier further, so that single runs go to each in turn.
    std::size_t first = 0;
    std::unique_lock lock(mutex);
    for (;;) {
      claimer_cv.wait_for(lock, kLookAgain, [&] { return stopping || needed || wakes != seen; });
      if (stopping) return;
      if (Clock::now() < not_before) {
        claimer_cv.wait_until(lock, not_before, [&] { return stopping; });
        continue;
      }
      seen = wakes;
      needed = false;
      std::vector<std::string> workers;
      for (std::size_t i = 0; i < slots.size(); ++i) {
        const Slot& s = slots[(first + i) % slots.size()];
        const bool wants = s.next.empty() ? !s.replaying || s.ahead
                                          : s.ahead && s.next.size() < kAheadRuns;
        if (!s.gone && wants) workers.push_back(s.worker);
      }
      if (workers.empty()) continue;
      first = (first + 1) % slots.size();
      lock.unlock();
      std::vector<Claimed> claimed;
      bool failed = false;
      try {
        claimed = store.ClaimEach(workers, options.lease_ms);
      } catch (const std::exception& e) {
        LogJson({{"event", "claim_failed"}, {"worker", options.worker}, {"error", e.what()}});
        failed = true;
      }
      lock.lock();
      if (failed) {
        not_before = Clock::now() + kAfterFailure;
        continue;
      }
      for (Claimed& c : claimed) {
        auto it = slot_of.find(c.worker);
        if (it != slot_of.end()) slots[it->second].next.push_back(std::move(c));
      }
      // A claim that found a run for everybody looks again at once (a
      // verifier may have ended meanwhile); one that did not, after a while.
      if (claimed.size() == workers.size()) needed = true;
      slot_cv.notify_all();
    }
  }

  // Stores the verdicts as they come, all that wait in one transaction.
  void Clerk() {
    std::unique_lock lock(mutex);
    for (;;) {
      clerk_cv.wait(lock, [&] { return clerk_stopping || !verdicts.empty(); });
      if (verdicts.empty()) return;  // stopping, and nothing left
      std::vector<Pending> batch = std::move(verdicts);
      verdicts.clear();
      lock.unlock();
      StoreVerdicts(batch);
      lock.lock();
    }
  }

  // Only a verdict the store took is counted and logged as one: a refused
  // one (the lease went to another worker, who verifies the run again) is
  // said to be refused, with its reason.
  void StoreVerdicts(const std::vector<Pending>& batch) {
    std::vector<Finished> finished;
    for (const Pending& p : batch) finished.push_back(p.finished);
    std::vector<bool> stored;
    try {
      stored = store.FinishEach(finished);
    } catch (const std::exception& e) {
      // The leases run out, and the runs are verified again.
      for (const Pending& p : batch) {
        metrics.CountVerdict("not_stored", "database");
        LogJson({{"event", "finish_failed"},
                 {"worker", p.finished.worker},
                 {"id", p.finished.id},
                 {"error", e.what()}});
      }
      return;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const Finished& f = batch[i].finished;
      if (i >= stored.size() || !stored[i]) {
        metrics.CountVerdict("refused", "lease_lost");
        LogJson({{"event", "refused"},
                 {"reason", "lease_lost"},
                 {"worker", f.worker},
                 {"id", f.id},
                 {"status", Name(f.verdict.status())},
                 {"ms", batch[i].seconds * 1000}});
        continue;
      }
      if (options.stored) options.stored();
      metrics.ObserveVerification(batch[i].seconds);
      metrics.CountVerdict(f.verdict.status(), f.verdict.reason_kind());
      LogJson({{"event", "verified"},
               {"id", f.id},
               {"status", Name(f.verdict.status())},
               {"reason_kind", Name(f.verdict.reason_kind())},
               {"score", f.verdict.game().score},
               {"ms", batch[i].seconds * 1000}});
    }
  }

  // At the stop: the runs claimed here that will not be verified here go
  // back to the queue, so that the next start or another worker takes them
  // at once rather than when their leases run out. Should the store not
  // answer, the leases run out as they would after a kill.
  void Release() {
    std::vector<Held> held = std::move(cut_off);
    for (const Slot& s : slots)
      for (const Claimed& c : s.next) held.push_back({c.id, s.worker});
    if (held.empty()) return;
    try {
      store.Release(held);
      LogJson({{"event", "released"}, {"worker", options.worker}, {"runs", held.size()}});
    } catch (const std::exception& e) {
      LogJson({{"event", "release_failed"}, {"worker", options.worker}, {"error", e.what()}});
    }
  }

  template <class Duration>
  void Pause(Duration d) {
    std::unique_lock lock(mutex);
    slot_cv.wait_for(lock, d, [&] { return stopping; });
  }
};

Verifiers::Verifiers(Store& store, Metrics& metrics, VerifierOptions options)
    : pool_(new Pool{store, metrics, std::move(options)}) {
  namespace fs = std::filesystem;
  for (const char* folder : {"images", "media"})
    if (!fs::is_directory(fs::path(pool_->options.data_dir) / folder))
      throw std::runtime_error("the game's data is not in " + pool_->options.data_dir + " (no " +
                               folder + "/ there): give its folder with --data");
  // Each thread holds its leases under a name of its own, so that a run
  // can never be finished by two of them.
  pool_->slots.resize(static_cast<std::size_t>(std::max(0, pool_->options.processes)));
  for (std::size_t i = 0; i < pool_->slots.size(); ++i)
    pool_->slots[i].worker = pool_->options.worker + "/" + std::to_string(i);
  pool_->needed = true;
  for (int i = 0; i < int(pool_->slots.size()); ++i)
    pool_->threads.emplace_back([this, i] { pool_->Loop(i); });
  pool_->claimer = std::thread([this] { pool_->Claimer(); });
  pool_->clerk = std::thread([this] { pool_->Clerk(); });
}

Verifiers::~Verifiers() {
  {
    std::lock_guard lock(pool_->mutex);
    pool_->stopping = true;
    pool_->stop = true;
  }
  pool_->slot_cv.notify_all();
  pool_->claimer_cv.notify_all();
  for (std::thread& t : pool_->threads) t.join();
  pool_->claimer.join();
  // The verdicts found before the stop are stored.
  {
    std::lock_guard lock(pool_->mutex);
    pool_->clerk_stopping = true;
  }
  pool_->clerk_cv.notify_all();
  pool_->clerk.join();
  pool_->Release();
}

void Verifiers::Wake() {
  {
    std::lock_guard lock(pool_->mutex);
    ++pool_->wakes;
  }
  pool_->claimer_cv.notify_one();
}

}  // namespace scores
