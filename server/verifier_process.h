// One verifier: a process of its own (this program, started with
// --verifier) that replays runs one after the other with the game's own
// code, under limits, and answers with what each came to.
#pragma once

#include <sys/types.h>

#include <atomic>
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
  // How long a run may take to go into the verifier's pipe: a live
  // verifier reads it at once, whole, before it replays; one that does not
  // (stopped, or stuck) is killed after this and replaced.
  int write_ms = 5000;
  // How long a replay may take on the wall clock, whatever it spends its
  // time on (0: its CPU seconds and as many again, and 10 s): a verifier
  // that neither answers nor spends CPU time is given up on after this.
  int wall_seconds = 0;
  int WallSeconds() const { return wall_seconds > 0 ? wall_seconds : 2 * cpu_seconds + 10; }
};

// The program's --verifier mode: reads runs from standard input, each as
// "LENGTH\n" and that many bytes, and answers each with one JSON line of
// its outcome. `argv` holds --data DIR, --cpu-seconds N, --memory-mb N.
int VerifierMain(int argc, char** argv);

// A verifier process, started on demand and started again when it died.
//
// What goes wrong with the process is not held against the run: a verifier
// that died while it waited, or that does not take the run in time, is
// replaced and the run sent to the new one; a run under which a verifier
// dies (or gives no answer in time) is replayed once more on a fresh one,
// and rejected only when that one fails on it too.
class VerifierProcess {
 public:
  VerifierProcess(std::string program, std::string data_dir, VerifierLimits limits = {});
  ~VerifierProcess();
  VerifierProcess(const VerifierProcess&) = delete;
  VerifierProcess& operator=(const VerifierProcess&) = delete;

  // Replays one run file. `waiting` is called every `waiting_ms` while the
  // replay goes on (the pool renews its lease there). A replay over a limit
  // or a verifier that dies comes back as a refusal with its reason.
  //
  // `next`, when given, is the run to be replayed after this one: it goes
  // into the verifier's pipe while this one replays, so that the verifier
  // begins it the moment it has answered, without waiting for the pool.
  // The next call is then for that run; when it is for another (the pool
  // lost that run's lease meanwhile), the verifier, busy with a run nobody
  // wants, is replaced. Its deadline on the clock counts from the answer
  // to this one, when its replay began.
  runs::Outcome Verify(const std::string& body, const std::function<void()>& waiting = {},
                       int waiting_ms = 1000, const std::string* next = nullptr);

  // While `*stop` is true, Verify gives up within a tenth of a second (the
  // verifier is killed) and answers "verifier_failed": the service is
  // stopping, and the run stays queued. The flag outlives this object.
  void StopWhen(const std::atomic<bool>* stop) { stop_ = stop; }

  pid_t Pid() const { return pid_; }

 private:
  enum class Fault { kNone, kWrite, kRun };
  // One try on the running verifier: its outcome, or a fault with the
  // refusal it would come to.
  runs::Outcome Once(const std::string& body, const std::function<void()>& waiting,
                     int waiting_ms, const std::string* next, Fault& fault);
  // Whether the run written ahead is `body`.
  bool AheadIs(const std::string& body) const;
  // Writes what the pipe takes of the run written ahead, without waiting.
  void WriteAhead();
  bool Stopping() const { return stop_ && stop_->load(); }
  void Start();
  void Stop();
  runs::Outcome Died();

  std::string program_, data_dir_;
  VerifierLimits limits_;
  const std::atomic<bool>* stop_ = nullptr;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string pending_;  // what has been read of the answer
  // The run written ahead (its "LENGTH\n" and bytes), and how much of it
  // the pipe has taken; `ahead_` is empty when there is none, and
  // `ahead_broken_` says the verifier stopped reading it (it died: its
  // answer to the run it replays tells).
  std::string ahead_;
  std::size_t ahead_body_at_ = 0, ahead_written_ = 0;
  bool ahead_broken_ = false;
};

// The SHA-256 of a replay's final state (Outcome::final_state), as 64
// lower-case hex digits; empty for none.
std::string FinalStateDigest(const std::string& final_state);

// The kind of an outcome's reason, from the replay's text: none for one
// that counts; a refusal of a kind the service does not know (or of none)
// is an error of the replay.
ReasonKind KindOf(const runs::Outcome& outcome);

// What a run's outcome and its session's clock make of it: verified into
// the live list when played under a session, in no less wall time than
// it holds of game time (with `slack_ms` for the page's start), into all
// without a session; rejected with the outcome's reason, or as too fast.
Verdict Judge(const runs::Outcome& outcome, const Claimed& run, Millis slack_ms = 5000);

// The `reverify` command: every stored run replayed again, its verdict
// stored anew, and every run whose verdict changed reported. Returns 0 when
// none changed, 1 when some did.
int Reverify(Store& store, const VerifierOptions& options, std::ostream& report);

}  // namespace scores
