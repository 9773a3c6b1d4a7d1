// The verifiers: runs are replayed from their start in processes of their
// own (never in the process that serves HTTP), each with limits on CPU
// time, memory and game time, and no files but the game's data. A pool of
// long-lived ones replays runs from the store's queue, one at a time each;
// two threads of the pool do what the store is asked meanwhile: one claims
// the runs for the verifiers that need one (together, in one statement),
// the other stores the verdicts as they come (together, in one
// transaction), so that a verifier never waits for a verdict to be stored.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/store.h"

namespace scores {

class Metrics;

struct VerifierOptions {
  int processes = 2;          // verifier processes, each with a thread of the pool
  std::string program;        // the program started as a verifier (this one)
  std::string data_dir;       // the game's images/ and media/
  std::string worker;         // this pool's name in the leases (host:pid)
  Millis lease_ms = 30000;    // how long a claimed run is held without renewal
  std::function<void()> stored;  // called after each verdict this pool stored
};

class Verifiers {
 public:
  Verifiers(Store& store, Metrics& metrics, VerifierOptions options);  // starts the pool
  ~Verifiers();                                                        // stops it
  Verifiers(const Verifiers&) = delete;
  Verifiers& operator=(const Verifiers&) = delete;

  // A run was queued: an idle verifier looks at once (they also look by
  // themselves, a few times a second, for runs queued by other processes).
  void Wake();

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace scores
