// Where the score service keeps what it knows: the sessions the page opens,
// every run file as it came, and what the verifiers found. One interface,
// two implementations with the same schema and the same tests: SQLite, the
// default (one file, nothing to install), and PostgreSQL for a site with
// workers on many machines (store_sqlite.cpp, store_postgres.cpp).
//
// Every method is one transaction: what a method has returned is stored
// and survives a kill of the process. A Store may be used from several
// threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "server/clock.h"
#include "server/verdict.h"

namespace scores {

// The database could not be reached or refused a statement.
struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The database answers but cannot store: a file or folder that cannot be
// written, a full disk, a server that is read-only.
struct StoreUnwritable : StoreError {
  using StoreError::StoreError;
};

struct NewRun {
  std::string sha256;        // of the body, 64 lower-case hex digits
  std::string body;          // the run file as it came
  std::string name;          // as given (1 to 16 characters, checked before)
  std::string session;       // empty: played without a session
  Millis session_started = 0;  // when that session was opened
  Millis submitted = 0;
  std::string address;       // the client's address
};

// What a replay found of the game a run holds, whatever became of the run.
struct Game {
  std::string version;       // the game version the run names ("1.8"); may
                             // be empty when the file names none
  int score = 0;
  int level = 0;
  Millis game_ms = 0;
};

// What a verifier found: the run verified into a list, or rejected for a
// reason. Made only by Verified and Rejected, so that a Verdict is always
// one that can be stored: never queued, a verified run on a list, a
// rejected one on none with the kind of its reason.
class Verdict {
 public:
  // `final_state`: the SHA-256 of the state the replay ended in
  // (FinalStateDigest); empty for none.
  static Verdict Verified(VerifiedList list, std::string final_state, Game game) {
    return Verdict(RunStatus::kVerified, ListOf(list), ReasonKind::kNone, {},
                   std::move(final_state), std::move(game));
  }
  // `reason`: the sentence shown to the player.
  static Verdict Rejected(RejectionKind kind, std::string reason, Game game) {
    return Verdict(RunStatus::kRejected, RunList::kNone, kind.kind(), std::move(reason), {},
                   std::move(game));
  }

  RunStatus status() const { return status_; }          // verified or rejected
  RunList list() const { return list_; }                 // none when rejected
  ReasonKind reason_kind() const { return reason_kind_; }  // none when verified
  const std::string& reason() const { return reason_; }  // empty when verified
  const std::string& final_state() const { return final_state_; }  // empty when rejected
  const Game& game() const { return game_; }

 private:
  Verdict(RunStatus status, RunList list, ReasonKind reason_kind, std::string reason,
          std::string final_state, Game game)
      : status_(status),
        list_(list),
        reason_kind_(reason_kind),
        reason_(std::move(reason)),
        final_state_(std::move(final_state)),
        game_(std::move(game)) {}

  RunStatus status_;
  RunList list_;
  ReasonKind reason_kind_;
  std::string reason_;
  std::string final_state_;
  Game game_;
};

struct RunRecord {
  std::string id;            // the first 32 hex digits of the SHA-256
  std::string name;
  RunStatus status = RunStatus::kQueued;
  ReasonKind reason_kind = ReasonKind::kNone;
  std::string reason;
  RunList list = RunList::kNone;  // live or all once verified
  std::string version;
  int score = 0;
  int level = 0;
  Millis game_ms = 0;
  Millis submitted = 0;
  std::string session;
  bool hidden = false;
  int claims = 0;            // how often a worker took it
  int verifications = 0;     // how often a verdict was stored by a worker
  std::string verified_by;   // the worker whose verdict stands
  // Verified as the same game as a run verified before it (the same final
  // state, in the same version): that run's id. It holds the place on the
  // board, and this one none.
  std::string same_as;
};

struct BoardEntry {
  int rank = 0;
  std::string id, name;
  RunList list = RunList::kNone;
  int score = 0;
  int level = 0;
  Millis game_ms = 0;
  Millis submitted = 0;
  long long seq = 0;         // the order of arrival: the last tie-break
};

// A run as the board sees it, after a change of what the board shows of
// it (a verdict, a hide or unhide, a reverify).
struct BoardRow {
  BoardEntry entry;          // rank unset
  RunStatus status = RunStatus::kQueued;  // verified: on the board unless hidden or a duplicate
  std::string version;
  bool hidden = false;
  std::string same_as;       // set: the same game as that run, which holds the place
};

// What changed on the boards since an earlier call (BoardChangesSince).
struct BoardChanges {
  std::string cursor;        // handed in at the next call
  bool reload = false;       // anything may have changed: read the boards anew
  std::vector<BoardRow> rows;  // else: these runs changed, each as it is now
};

// A run taken by a worker to verify.
struct Claimed {
  std::string id;
  std::string body;
  std::string session;
  Millis session_started = 0;
  Millis submitted = 0;
  std::string worker;        // who holds its lease (ClaimEach)
};

// A run held under a worker's lease, for Release.
struct Held {
  std::string id;
  std::string worker;
};

// A verdict for FinishEach: of the run `id`, found by `worker`.
struct Finished {
  std::string id;
  std::string worker;
  Verdict verdict;
};

struct Counts {
  // Every status, also at zero; a verified run with same_as set counts
  // as a duplicate instead.
  std::map<RunStatus, long long> by_status;
  long long duplicates = 0;
  std::map<ReasonKind, long long> rejected_by_reason;   // the rejected runs by kind
  long long queue_depth = 0;                            // queued, not hidden or not
};

class Store {
 public:
  virtual ~Store() = default;

  // Sessions: opened by the page when a game starts.
  virtual void AddSession(const std::string& id, Millis created, const std::string& address) = 0;
  // When the session was opened, or nothing for one unknown or forgotten.
  virtual std::optional<Millis> SessionStarted(const std::string& id) = 0;
  // Forgets the sessions opened before `before`.
  virtual void ForgetSessions(Millis before) = 0;

  // Stores a new run as queued, or, when a run with the same SHA-256 is
  // stored already, changes nothing. Returns the stored run and whether it
  // was new.
  virtual std::pair<RunRecord, bool> Submit(const NewRun& run) = 0;
  virtual std::optional<RunRecord> Run(const std::string& id) = 0;
  // How many runs sent from `address` wait in the queue.
  virtual long long QueuedFrom(const std::string& address) = 0;
  // The run file as it came.
  virtual std::optional<std::string> RunFile(const std::string& id) = 0;

  // The best `limit` verified runs of a game version that are not hidden
  // and hold their own place (no same_as): score (highest first), then the
  // shorter game time, then the earlier submission, then the order of
  // arrival. `live_only`: those of the live list only.
  virtual std::vector<BoardEntry> Board(bool live_only, const std::string& version,
                                        int limit) = 0;
  // What other processes changed on the boards since `cursor` (empty: the
  // first call, which answers `reload`). PostgreSQL answers the runs that
  // transactions committed since then changed, by their transaction ids;
  // SQLite answers `reload` whenever another connection wrote at all
  // (that is the `hide` command or another process on the same file).
  virtual BoardChanges BoardChangesSince(const std::string& cursor) = 0;

  // Called after this store changed what the board shows of a run (a
  // verdict stored, a hide or unhide, a reverify), once it is committed, on
  // the thread that changed it: the board kept in memory (board_cache.h)
  // takes it at once. Set before the store is used by several threads.
  void OnBoardChange(std::function<void(const BoardRow&)> hook) { board_hook_ = std::move(hook); }

  // The queue. A worker takes a queued run whose lease is not held (none
  // yet, or run out) and holds it for `lease_ms`. The addresses take turns:
  // of each address's queued runs (held ones too) the oldest comes first,
  // then its second, and so on, so that one address's backlog delays
  // another's run by a run or so; within a turn, the oldest first. The
  // worker renews the lease while it verifies, and only the holder of the
  // lease may store the verdict. A worker that dies leaves its run to another once the lease
  // has run out; a verdict is stored once (Finish returns false, and
  // stores nothing, when the lease went to another worker). A verified run
  // whose final state a verified run of its version has already (one
  // without same_as) is stored with same_as naming that run.
  virtual std::optional<Claimed> Claim(const std::string& worker, Millis lease_ms) = 0;
  virtual bool Renew(const std::string& id, const std::string& worker, Millis lease_ms) = 0;
  virtual bool Finish(const std::string& id, const std::string& worker, const Verdict& v) = 0;
  // Several claims in one transaction (one round trip): a run for each
  // name in `workers` (a name given twice takes two), each held by that
  // worker under a lease of its own, as Claim takes them; fewer when fewer
  // are free.
  virtual std::vector<Claimed> ClaimEach(const std::vector<std::string>& workers, Millis lease_ms) = 0;
  // Several verdicts in one transaction (one round trip), each stored as
  // Finish stores it, one after the other (a copy of a game the batch
  // placed before it is a duplicate of that one): for each, whether it was
  // stored. A verdict whose lease went to another worker is refused alone.
  virtual std::vector<bool> FinishEach(const std::vector<Finished>& verdicts) = 0;
  // Gives back runs that their workers claimed and will not verify (a
  // stopping pool's next runs, and those it cut off): each one whose lease
  // its worker still holds may be claimed by any worker at once, without
  // waiting for the lease to run out. One whose lease went to another
  // worker, or that has its verdict, stays as it is.
  virtual void Release(const std::vector<Held>& runs) = 0;

  // For `reverify`: every stored run, oldest first, and a verdict stored
  // again whatever the lease (the run stays where it was until then), its
  // same_as found anew as Finish finds it.
  virtual std::vector<Claimed> AllRuns() = 0;
  virtual void Reverified(const std::string& id, const Verdict& v) = 0;

  // Every run counted by status and reason: a read of the whole table.
  virtual Counts Count() = 0;
  // A read that costs a look at one page, whatever the database holds:
  // throws StoreError when the database does not answer.
  virtual void Ping() = 0;
  // Throws StoreUnwritable when nothing could be stored now (found by a
  // write that is rolled back), StoreError when the database does not
  // answer.
  virtual void CheckWritable() = 0;
  // Hides a run from the board (or shows it again); false for an unknown id.
  virtual bool SetHidden(const std::string& id, bool hidden) = 0;
  // A copy of everything into `path` (SQLite: its online backup into a new
  // database file; PostgreSQL: pg_dump's plain SQL).
  virtual void Backup(const std::string& path) = 0;

  // The rate limit of a site whose HTTP processes share the database:
  // counts a request of `kind` ("runs", "sessions") from `key` (RateKey of
  // its address) for every process at once, and returns 0 when it may be
  // served (fewer than `per_minute` in about the last minute); else the
  // whole seconds after which the next one will be (at least 1), and the
  // request is not counted. Nothing: this store leaves the counting to the
  // process (SQLite, where one process serves).
  virtual std::optional<int> TakeRate(const std::string& kind, const std::string& key,
                                      int per_minute) {
    (void)kind, (void)key, (void)per_minute;
    return std::nullopt;
  }

 protected:
  void BoardChanged(const BoardRow& row) const {
    if (board_hook_) board_hook_(row);
  }

 private:
  std::function<void(const BoardRow&)> board_hook_;
};

// Opens (and creates, or brings up to the schema) the store at `where`: a
// "postgresql://..." or "postgres://..." address, or a SQLite file.
// Throws StoreError.
std::unique_ptr<Store> OpenStore(const std::string& where);

// The run's id from the SHA-256 of its file.
inline std::string RunId(const std::string& sha256) { return sha256.substr(0, 32); }

}  // namespace scores
