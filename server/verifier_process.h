// One verifier: a process of its own (this program, started with
// --verifier) that replays runs one after the other with the game's own
// code, under limits, and answers with what each came to.
#pragma once

#include <sys/types.h>

#include <functional>
#include <ostream>
#include <string>

#include "runs/outcome.h"
#include "server/store.h"
#include "server/verifiers.h"

namespace scores {

struct VerifierLimits {
  int cpu_seconds = 10;        // CPU time for one run's replay
  int memory_mb = 512;         // the verifier's address space
  std::int64_t game_ms = runs::Limits{}.game_ms;  // game time a run may last
};

// The program's --verifier mode: reads runs from standard input, each as
// "LENGTH\n" and that many bytes, and answers each with one JSON line of
// its outcome. `argv` holds --data DIR, --cpu-seconds N, --memory-mb N.
int VerifierMain(int argc, char** argv);

// A verifier process, started on demand and started again when it died.
class VerifierProcess {
 public:
  VerifierProcess(std::string program, std::string data_dir, VerifierLimits limits = {});
  ~VerifierProcess();
  VerifierProcess(const VerifierProcess&) = delete;
  VerifierProcess& operator=(const VerifierProcess&) = delete;

  // Replays one run file. `waiting` is called every `waiting_ms` while the
  // replay goes on (the pool renews its lease there). A replay over a limit
  // or a verifier that dies comes back as a refusal with its reason.
  runs::Outcome Verify(const std::string& body, const std::function<void()>& waiting = {},
                       int waiting_ms = 1000);

  pid_t Pid() const { return pid_; }

 private:
  void Start();
  void Stop();
  runs::Outcome Died();

  std::string program_, data_dir_;
  VerifierLimits limits_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string pending_;  // what has been read of the answer
};

// What a run's outcome and its session's clock make of it: verified into
// the "live" list when played under a session, in no less wall time than
// it holds of game time (with `slack_ms` for the page's start), into "all"
// without a session; rejected with the outcome's reason, or as too fast.
Verdict Judge(const runs::Outcome& outcome, const Claimed& run, Millis slack_ms = 5000);

// The `reverify` command: every stored run replayed again, its verdict
// stored anew, and every run whose verdict changed reported. Returns 0 when
// none changed, 1 when some did.
int Reverify(Store& store, const VerifierOptions& options, std::ostream& report);

}  // namespace scores
