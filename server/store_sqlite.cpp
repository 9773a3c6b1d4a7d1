// The store in one SQLite file, the default: nothing to install or start.
//
// One connection writes, behind a mutex; reads (the board, a run, its
// file, the counts) go through connections of their own, one per reading
// thread at a time, so that the board is answered while the verifiers
// store their verdicts: in write-ahead-log mode readers never wait for the
// writer, and see everything committed before their statement began.
//
// What a client is answered for (a session, a submission, a hide, a
// verdict stored again) is committed with synchronous=FULL: in WAL mode the
// commit syncs the log before it returns, so a run answered "queued" is on
// the disk whatever happens next, a power cut or a crash of the machine
// too. The verifiers' own bookkeeping (a claim, its lease, a verdict) is
// committed with NORMAL, which leaves it in the system's cache until the
// next sync: lost at a power cut, the run is queued again and replayed to
// the same verdict. A sync of the log costs a few milliseconds
// (BENCHMARKS.md), three of them a run would be most of a verifier's time.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "server/store.h"
#include "server/store_backends.h"
#include "server/store_schema.h"

namespace scores {
namespace {

// How long a statement waits for another process's write (the `hide`
// command beside a running service) before it gives up.
constexpr int kBusyTimeoutMs = 10000;
// Reading connections kept open for the next reader.
constexpr std::size_t kIdleReaders = 8;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  created INTEGER NOT NULL,
  address TEXT NOT NULL DEFAULT ''
) STRICT;
CREATE INDEX IF NOT EXISTS sessions_created ON sessions (created);
CREATE TABLE IF NOT EXISTS runs (
  seq INTEGER PRIMARY KEY,
  sha256 TEXT NOT NULL UNIQUE,
  id TEXT NOT NULL UNIQUE,
  body BLOB NOT NULL,
  name TEXT NOT NULL,
  session TEXT NOT NULL DEFAULT '',
  session_started INTEGER NOT NULL DEFAULT 0,
  submitted INTEGER NOT NULL,
  address TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'queued' CHECK (status IN ('queued', 'verified', 'rejected')),
  reason_kind TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  list TEXT NOT NULL DEFAULT '' CHECK (list IN ('', 'live', 'all')),
  version TEXT NOT NULL DEFAULT '',
  score INTEGER NOT NULL DEFAULT 0,
  level INTEGER NOT NULL DEFAULT 0,
  game_ms INTEGER NOT NULL DEFAULT 0,
  hidden INTEGER NOT NULL DEFAULT 0,
  lease_owner TEXT,
  lease_until INTEGER,
  claims INTEGER NOT NULL DEFAULT 0,
  verifications INTEGER NOT NULL DEFAULT 0,
  verified_by TEXT NOT NULL DEFAULT '',
  verified_at INTEGER,
  final_state TEXT NOT NULL DEFAULT '',
  same_as TEXT NOT NULL DEFAULT ''
) STRICT;
CREATE INDEX IF NOT EXISTS runs_board_live
  ON runs (version, status, hidden, list, score DESC, game_ms, submitted, seq);
CREATE INDEX IF NOT EXISTS runs_board_all
  ON runs (version, status, hidden, score DESC, game_ms, submitted, seq);
CREATE TABLE IF NOT EXISTS run_files (
  seq INTEGER PRIMARY KEY,
  body BLOB NOT NULL
) STRICT;
)sql";

// A run's file is kept in run_files, under the run's seq, and its row in
// runs holds an empty body: a claim or a verdict changes the row's size,
// and SQLite then writes the whole row anew, a file of 10 KiB and all
// (six pages to the log instead of one). Files stored before run_files
// was made stay in runs.body; a run's file is the one of the two that is
// there.
#define MELDRA_RUN_BODY "coalesce((SELECT f.body FROM run_files f WHERE f.seq = runs.seq), runs.body)"

// SQLite's own: the queue in its claims' order with the lease, so that a
// claim reads the index alone (an added column lies behind the run's
// body, whose pages a read of the row would go through).
inline constexpr AddedIndex kSqliteIndexes[] = {
    {"runs_queue_turn",
     "CREATE INDEX runs_queue_turn ON runs (status, turn, submitted, seq, lease_until)"},
};

// What the board needs of a run, in the order ReadBoardRow reads it.
#define MELDRA_BOARD_COLUMNS \
  "id, name, list, score, level, game_ms, submitted, seq, status, version, hidden, same_as"

constexpr const char* kRecordColumns =
    "id, name, status, reason_kind, reason, list, version, score, level, game_ms, "
    "submitted, session, hidden, claims, verifications, verified_by, same_as";

// A connection, and the statements prepared on it that are kept for the
// next call: parsing a statement cost the store more than carrying it
// out (a claim, a verdict, a run read). Each is kept under its text; one
// asked for while in use is prepared anew for that use.
class Db {
 public:
  Db() = default;
  explicit Db(sqlite3* db) : db_(db) {}
  ~Db() { Close(); }
  Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)), kept_(std::move(other.kept_)) {}
  Db& operator=(Db&& other) noexcept {
    if (this != &other) {
      Close();
      db_ = std::exchange(other.db_, nullptr);
      kept_ = std::move(other.kept_);
    }
    return *this;
  }
  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  void reset() { Close(); }

  // The kept statement for `sql` (prepared now if there is none), or
  // nullptr when it is in use; Give hands it back.
  sqlite3_stmt* Take(const std::string& sql) {
    Kept& k = kept_[sql];
    if (k.in_use) return nullptr;
    if (!k.st && sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &k.st, nullptr) != SQLITE_OK) {
      kept_.erase(sql);
      return nullptr;
    }
    k.in_use = true;
    return k.st;
  }
  void Give(const std::string& sql) { kept_[sql].in_use = false; }

 private:
  struct Kept {
    sqlite3_stmt* st = nullptr;
    bool in_use = false;
  };
  void Close() {
    if (!db_) return;
    for (auto& [sql, k] : kept_) sqlite3_finalize(k.st);
    kept_.clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  sqlite3* db_ = nullptr;
  std::map<std::string, Kept> kept_;
};

// Whether an error says that the database answers but cannot store.
bool IsUnwritable(int code) {
  switch (code & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_FULL:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
      return true;
    default:
      break;
  }
  switch (code) {
    case SQLITE_IOERR_WRITE:
    case SQLITE_IOERR_FSYNC:
    case SQLITE_IOERR_DIR_FSYNC:
    case SQLITE_IOERR_TRUNCATE:
    case SQLITE_IOERR_SHMOPEN:
    case SQLITE_IOERR_SHMSIZE:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void Fail(sqlite3* db, const std::string& what) {
  const std::string message = what + ": " + sqlite3_errmsg(db);
  if (IsUnwritable(sqlite3_extended_errcode(db))) throw StoreUnwritable(message);
  throw StoreError(message);
}

void Exec(sqlite3* db, const char* sql, const std::string& what) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(db, what);
}

// One prepared statement, its parameters bound by position from 1: made
// for this use, or (on a Db) the connection's kept one.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql, std::string what = "SQLite") : db_(db), what_(std::move(what)) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) Fail(db, what_);
  }
  Statement(Db& conn, const std::string& sql, std::string what = "SQLite")
      : db_(conn.get()), what_(std::move(what)) {
    st_ = conn.Take(sql);
    if (st_) {
      conn_ = &conn;
      sql_ = sql;
    } else if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st_, nullptr) != SQLITE_OK) {
      Fail(db_, what_);
    }
  }
  ~Statement() {
    if (!conn_) {
      sqlite3_finalize(st_);
      return;
    }
    Reset();
    conn_->Give(sql_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Text(int i, const std::string& s) {
    Check(sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& Blob(int i, const std::string& s) {
    Check(sqlite3_bind_blob(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& Int(int i, std::int64_t v) {
    Check(sqlite3_bind_int64(st_, i, v));
    return *this;
  }
  // Ready to be carried out again, with new parameters.
  void Reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }

  // True while there is a row to read.
  bool Step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Fail(db_, what_);
  }
  void Run() {
    while (Step()) {
    }
  }

  std::string Column(int c) const {
    const void* p = sqlite3_column_blob(st_, c);
    int n = sqlite3_column_bytes(st_, c);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
  }
  std::int64_t ColumnInt(int c) const { return sqlite3_column_int64(st_, c); }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) Fail(db_, what_);
  }
  sqlite3* db_;
  std::string what_;
  sqlite3_stmt* st_ = nullptr;
  Db* conn_ = nullptr;  // the kept statement's connection
  std::string sql_;
};

// Commits on this connection sync the log while it lives (see the top).
class Synced {
 public:
  explicit Synced(sqlite3* db) : db_(db) { Exec(db, "PRAGMA synchronous = FULL", "SQLite"); }
  ~Synced() { sqlite3_exec(db_, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr); }
  Synced(const Synced&) = delete;
  Synced& operator=(const Synced&) = delete;

 private:
  sqlite3* db_;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when the block is left by an exception.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) { Exec(db, "BEGIN IMMEDIATE", "SQLite"); }
  ~Transaction() {
    if (db_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void Commit() {
    Exec(db_, "COMMIT", "SQLite");
    db_ = nullptr;
  }

 private:
  sqlite3* db_;
};

RunRecord ReadRecord(const Statement& s) {
  RunRecord r;
  r.id = s.Column(0);
  r.name = s.Column(1);
  r.status = StatusFromDb(s.Column(2));
  r.reason_kind = ReasonKindFromDb(s.Column(3));
  r.reason = s.Column(4);
  r.list = ListFromDb(s.Column(5));
  r.version = s.Column(6);
  r.score = static_cast<int>(s.ColumnInt(7));
  r.level = static_cast<int>(s.ColumnInt(8));
  r.game_ms = s.ColumnInt(9);
  r.submitted = s.ColumnInt(10);
  r.session = s.Column(11);
  r.hidden = s.ColumnInt(12) != 0;
  r.claims = static_cast<int>(s.ColumnInt(13));
  r.verifications = static_cast<int>(s.ColumnInt(14));
  r.verified_by = s.Column(15);
  r.same_as = s.Column(16);
  return r;
}

Claimed ReadClaimed(const Statement& s) {
  Claimed c;
  c.id = s.Column(0);
  c.body = s.Column(1);
  c.session = s.Column(2);
  c.session_started = s.ColumnInt(3);
  c.submitted = s.ColumnInt(4);
  return c;
}

Db Connect(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK)
    throw StoreError(path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return db;
}

// Puts the database into write-ahead mode; its mode afterwards. Several
// processes opening a new file at once: while one turns it into a log,
// SQLite answers the others "locked" at once (a change of journal mode
// does not wait in the busy handler), so they ask again for as long as
// the busy handler would have waited.
std::string TurnToWal(sqlite3* db, const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &st, nullptr);
    std::string mode;
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) mode = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    if (rc == SQLITE_ROW) return mode;
    const int primary = rc & 0xff;
    if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) ||
        std::chrono::steady_clock::now() >= until)
      Fail(db, path);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A verdict's final state (?12) and the run whose place it is: the
// verified run of its version (?7) with that state that holds a place.
// `final_state <> ''` spelled out lets the lookup use runs_same_game,
// whose condition holds it: without, it read every run, bodies and all.
#define MELDRA_SAME_GAME                                                               \
  "final_state = ?12, same_as = CASE WHEN ?3 = 'verified' AND ?12 <> '' THEN "         \
  "coalesce((SELECT f.id FROM runs f WHERE f.version = ?7 AND f.final_state = ?12 "     \
  "AND f.final_state <> '' AND f.status = 'verified' AND f.same_as = '' AND f.id <> ?1 "  \
  "LIMIT 1), '') ELSE '' END"

// A claim: the queued run whose round comes first and whose lease is
// free (store_schema.h), read from runs_queue_turn.
constexpr const char* kClaim =
    "UPDATE runs SET lease_owner = ?1, lease_until = ?2 + ?3, claims = claims + 1 "
    "WHERE seq = (SELECT seq FROM runs WHERE status = 'queued' "
    "AND (lease_until IS NULL OR lease_until <= ?2) "
    "ORDER BY turn, submitted, seq LIMIT 1) "
    "RETURNING id, " MELDRA_RUN_BODY ", session, session_started, submitted";

// A worker's verdict, stored while the worker holds the run's lease.
constexpr const char* kFinish =
    "UPDATE runs SET status = ?3, list = ?4, reason_kind = ?5, reason = ?6, version = ?7, "
    "score = ?8, level = ?9, game_ms = ?10, verifications = verifications + 1, "
    "verified_by = ?2, verified_at = ?11, lease_owner = NULL, lease_until = NULL, "
    MELDRA_SAME_GAME " WHERE id = ?1 AND lease_owner = ?2 AND status = 'queued' "
    "RETURNING " MELDRA_BOARD_COLUMNS;

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(const std::string& path) : path_(path) {
    writer_ = Connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    sqlite3* db = writer_.get();
    // The first statement reads the file: one that is no database fails here.
    {
      const std::string mode = TurnToWal(db, path);
      if (mode != "wal")
        throw StoreError(path + ": the database cannot keep a write-ahead log here (journal mode \"" +
                         mode + "\")");
    }
    Exec(db, "PRAGMA synchronous = NORMAL", path);
    Exec(db, "PRAGMA foreign_keys = ON", path);
    // Two processes opening a new file at once: the second waits here for
    // the first's transaction, and then finds every table there.
    Transaction t(db);
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
      Fail(db, path + ": creating the tables");
    // What later versions added (store_schema.h), where it is missing.
    auto missing = [&](const char* sql, const char* name) {
      Statement has(db, sql, path);
      has.Text(1, name);
      return has.Step() && has.ColumnInt(0) == 0;
    };
    for (const AddedColumn& added : kAddedColumns)
      if (missing("SELECT count(*) FROM pragma_table_info('runs') WHERE name = ?1", added.name))
        Exec(db, (std::string("ALTER TABLE runs ADD COLUMN ") + added.definition).c_str(),
             path + ": adding the column " + added.name);
    const char* kHasIndex = "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?1";
    auto add_index = [&](const AddedIndex& added) {
      if (missing(kHasIndex, added.name))
        Exec(db, added.create, path + ": creating the index " + added.name);
    };
    for (const AddedIndex& added : kAddedIndexes) add_index(added);
    for (const AddedIndex& added : kSqliteIndexes) add_index(added);
    for (const char* dropped : kDroppedIndexes)
      if (!missing(kHasIndex, dropped))
        Exec(db, (std::string("DROP INDEX ") + dropped).c_str(), path + ": dropping the index " + dropped);
    t.Commit();
  }

  void AddSession(const std::string& id, Millis created, const std::string& address) override {
    if (id.empty()) throw StoreError("a session needs an id");
    std::lock_guard lock(write_mutex_);
    Synced synced(writer_.get());
    Statement s(writer_,
                "INSERT INTO sessions (id, created, address) VALUES (?1, ?2, ?3) "
                "ON CONFLICT (id) DO NOTHING");
    s.Text(1, id).Int(2, created).Text(3, address).Run();
    if (sqlite3_changes(writer_.get()) == 0) throw StoreError("the session " + id + " is open already");
  }

  std::optional<Millis> SessionStarted(const std::string& id) override {
    Reader r(*this);
    Statement s(r.conn(), "SELECT created FROM sessions WHERE id = ?1");
    s.Text(1, id);
    if (!s.Step()) return std::nullopt;
    return s.ColumnInt(0);
  }

  void ForgetSessions(Millis before) override {
    std::lock_guard lock(write_mutex_);
    Statement s(writer_, "DELETE FROM sessions WHERE created < ?1");
    s.Int(1, before).Run();
  }

  // Submissions that arrive together are committed together, with one
  // sync of the log for all of them (group commit): the first to find no
  // commit under way takes every submission waiting then, the others wait
  // for it, and each is answered once the commit that holds it is on the
  // disk. A sync costs milliseconds, and one a submission, behind the
  // writer's mutex, kept the verifiers from storing their verdicts.
  std::pair<RunRecord, bool> Submit(const NewRun& run) override {
    CheckNewRun(run);
    PendingSubmission mine{&run};
    std::unique_lock lock(submit_mutex_);
    submissions_.push_back(&mine);
    while (!mine.done) {
      if (committing_) {
        submit_cv_.wait(lock);
        continue;
      }
      committing_ = true;
      std::vector<PendingSubmission*> batch;
      batch.swap(submissions_);
      lock.unlock();
      CommitSubmissions(batch);
      lock.lock();
      for (PendingSubmission* p : batch) p->done = true;
      committing_ = false;
      submit_cv_.notify_all();
    }
    if (mine.error) std::rethrow_exception(mine.error);
    return std::move(*mine.result);
  }

  std::optional<RunRecord> Run(const std::string& id) override {
    Reader r(*this);
    Statement s(r.conn(), std::string("SELECT ") + kRecordColumns + " FROM runs WHERE id = ?1");
    s.Text(1, id);
    if (!s.Step()) return std::nullopt;
    return ReadRecord(s);
  }

  long long QueuedFrom(const std::string& address) override {
    Reader r(*this);
    Statement s(r.conn(), "SELECT count(*) FROM runs WHERE status = 'queued' AND address = ?1");
    s.Text(1, address);
    return s.Step() ? s.ColumnInt(0) : 0;
  }

  std::optional<std::string> RunFile(const std::string& id) override {
    Reader r(*this);
    Statement s(r.conn(), "SELECT " MELDRA_RUN_BODY " FROM runs WHERE id = ?1");
    s.Text(1, id);
    if (!s.Step()) return std::nullopt;
    return s.Column(0);
  }

  std::vector<BoardEntry> Board(bool live_only, const std::string& version, int limit) override {
    std::vector<BoardEntry> board;
    if (limit <= 0) return board;
    // Two statements rather than one with a condition on a parameter, so
    // that each walks its own index in the board's order.
    const char* sql = live_only
        ? "SELECT id, name, list, score, level, game_ms, submitted, seq FROM runs "
          "WHERE version = ?1 AND status = 'verified' AND hidden = 0 AND list = 'live' "
          "AND same_as = '' ORDER BY score DESC, game_ms, submitted, seq LIMIT ?2"
        : "SELECT id, name, list, score, level, game_ms, submitted, seq FROM runs "
          "WHERE version = ?1 AND status = 'verified' AND hidden = 0 AND same_as = '' "
          "ORDER BY score DESC, game_ms, submitted, seq LIMIT ?2";
    Reader r(*this);
    Statement s(r.conn(), sql);
    s.Text(1, version).Int(2, limit);
    while (s.Step()) {
      BoardEntry e;
      e.rank = static_cast<int>(board.size()) + 1;
      e.id = s.Column(0);
      e.name = s.Column(1);
      e.list = ListFromDb(s.Column(2));
      e.score = static_cast<int>(s.ColumnInt(3));
      e.level = static_cast<int>(s.ColumnInt(4));
      e.game_ms = s.ColumnInt(5);
      e.submitted = s.ColumnInt(6);
      e.seq = s.ColumnInt(7);
      board.push_back(std::move(e));
    }
    return board;
  }

  std::optional<Claimed> Claim(const std::string& worker, Millis lease_ms) override {
    CheckWorker(worker);
    CheckLease(lease_ms);
    std::lock_guard lock(write_mutex_);
    Statement s(writer_, kClaim);
    return ClaimOne(s, worker, lease_ms);
  }

  std::vector<Claimed> ClaimEach(const std::vector<std::string>& workers, Millis lease_ms) override {
    for (const std::string& w : workers) CheckWorker(w);
    CheckLease(lease_ms);
    std::vector<Claimed> claimed;
    if (workers.empty()) return claimed;
    std::lock_guard lock(write_mutex_);
    Transaction t(writer_.get());
    Statement s(writer_, kClaim);
    for (const std::string& w : workers) {
      std::optional<Claimed> c = ClaimOne(s, w, lease_ms);
      if (!c) break;
      claimed.push_back(std::move(*c));
      s.Reset();
    }
    t.Commit();
    return claimed;
  }

  bool Renew(const std::string& id, const std::string& worker, Millis lease_ms) override {
    CheckWorker(worker);
    CheckLease(lease_ms);
    std::lock_guard lock(write_mutex_);
    Statement s(writer_,
                "UPDATE runs SET lease_until = ?3 + ?4 "
                "WHERE id = ?1 AND lease_owner = ?2 AND status = 'queued'");
    s.Text(1, id).Text(2, worker).Int(3, NowMillis()).Int(4, lease_ms).Run();
    return sqlite3_changes(writer_.get()) > 0;
  }

  void Release(const std::vector<Held>& runs) override {
    for (const Held& h : runs) CheckWorker(h.worker);
    if (runs.empty()) return;
    std::lock_guard lock(write_mutex_);
    Transaction t(writer_.get());
    Statement s(writer_,
                "UPDATE runs SET lease_owner = NULL, lease_until = NULL "
                "WHERE id = ?1 AND lease_owner = ?2 AND status = 'queued'");
    for (const Held& h : runs) {
      s.Text(1, h.id).Text(2, h.worker).Run();
      s.Reset();
    }
    t.Commit();
  }

  bool Finish(const std::string& id, const std::string& worker, const Verdict& v) override {
    CheckWorker(worker);
    std::lock_guard lock(write_mutex_);
    Statement s(writer_, kFinish);
    BindVerdict(s.Text(1, id).Text(2, worker), v).Int(11, NowMillis());
    return StepBoardRow(s);
  }

  std::vector<bool> FinishEach(const std::vector<Finished>& verdicts) override {
    for (const Finished& f : verdicts) CheckWorker(f.worker);
    std::vector<bool> stored;
    if (verdicts.empty()) return stored;
    std::vector<BoardRow> rows;
    {
      std::lock_guard lock(write_mutex_);
      Transaction t(writer_.get());
      Statement s(writer_, kFinish);
      for (const Finished& f : verdicts) {
        BindVerdict(s.Text(1, f.id).Text(2, f.worker), f.verdict).Int(11, NowMillis());
        std::optional<BoardRow> row = StepRow(s);
        stored.push_back(row.has_value());
        if (row) rows.push_back(std::move(*row));
        s.Reset();
      }
      t.Commit();
      // Once committed, the board hears of them (in the order stored).
      for (const BoardRow& row : rows) BoardChanged(row);
    }
    return stored;
  }

  std::vector<Claimed> AllRuns() override {
    Reader r(*this);
    Statement s(r.conn(),
                "SELECT id, " MELDRA_RUN_BODY ", session, session_started, submitted FROM runs "
                "ORDER BY submitted, seq");
    std::vector<Claimed> runs;
    while (s.Step()) runs.push_back(ReadClaimed(s));
    return runs;
  }

  void Reverified(const std::string& id, const Verdict& v) override {
    std::lock_guard lock(write_mutex_);
    Synced synced(writer_.get());
    Statement s(writer_,
                "UPDATE runs SET status = ?3, list = ?4, reason_kind = ?5, reason = ?6, version = ?7, "
                "score = ?8, level = ?9, game_ms = ?10, verified_by = ?2, verified_at = ?11, "
                "lease_owner = NULL, lease_until = NULL, " MELDRA_SAME_GAME " WHERE id = ?1 "
                "RETURNING " MELDRA_BOARD_COLUMNS);
    BindVerdict(s.Text(1, id).Text(2, "reverify"), v).Int(11, NowMillis());
    if (!StepBoardRow(s)) throw StoreError("no run " + id);
  }

  void Ping() override {
    Reader r(*this);
    Statement(r.conn(), "SELECT 1 FROM runs LIMIT 1").Run();
  }

  Counts Count() override {
    Counts counts;
    for (const auto& [status, name] : Names<RunStatus>::table) counts.by_status[status] = 0;
    Reader r(*this);
    Statement s(r.conn(),
                "SELECT CASE WHEN same_as <> '' THEN 'duplicate' ELSE status END, reason_kind, "
                "count(*) FROM runs GROUP BY 1, 2");
    while (s.Step()) {
      const std::string status = s.Column(0);
      const long long n = s.ColumnInt(2);
      if (status == "duplicate") {
        counts.duplicates += n;
        continue;
      }
      const RunStatus known = StatusFromDb(status);
      counts.by_status[known] += n;
      if (known == RunStatus::kRejected) counts.rejected_by_reason[ReasonKindFromDb(s.Column(1))] += n;
    }
    counts.queue_depth = counts.by_status[RunStatus::kQueued];
    return counts;
  }

  // A session row written and rolled back: it takes the write lock and
  // changes a page, so that a file, its log or its folder that cannot be
  // written fails here, and writes nothing to the disk.
  void CheckWritable() override {
    std::lock_guard lock(write_mutex_);
    sqlite3* db = writer_.get();
    if (sqlite3_db_readonly(db, "main") == 1)
      throw StoreUnwritable(path_ + ": the file could only be opened for reading");
    Transaction t(db);
    Statement probe(db, "INSERT INTO sessions (id, created) VALUES ('', 0) ON CONFLICT (id) DO NOTHING",
                    path_);
    probe.Run();
  }

  bool SetHidden(const std::string& id, bool hidden) override {
    std::lock_guard lock(write_mutex_);
    Synced synced(writer_.get());
    Statement s(writer_, "UPDATE runs SET hidden = ?2 WHERE id = ?1 RETURNING " MELDRA_BOARD_COLUMNS);
    s.Text(1, id).Int(2, hidden ? 1 : 0);
    return StepBoardRow(s);
  }

  // Other processes write through connections of their own; this one's
  // writes all go through the writer, whose data_version changes only
  // when another connection committed.
  BoardChanges BoardChangesSince(const std::string& cursor) override {
    std::lock_guard lock(write_mutex_);
    Statement s(writer_, "PRAGMA data_version");
    BoardChanges changes;
    if (s.Step()) changes.cursor = std::to_string(s.ColumnInt(0));
    s.Run();
    changes.reload = changes.cursor != cursor;
    return changes;
  }

  // The row a changing statement returned (false: it changed none), handed
  // to the board's hook once the statement is done.
  bool StepBoardRow(Statement& s) {
    std::optional<BoardRow> row = StepRow(s);
    if (!row) return false;
    BoardChanged(*row);
    return true;
  }
  // The row a changing statement returned, the statement run to its end.
  static std::optional<BoardRow> StepRow(Statement& s) {
    if (!s.Step()) return std::nullopt;
    BoardRow row;
    row.entry.id = s.Column(0);
    row.entry.name = s.Column(1);
    row.entry.list = ListFromDb(s.Column(2));
    row.entry.score = static_cast<int>(s.ColumnInt(3));
    row.entry.level = static_cast<int>(s.ColumnInt(4));
    row.entry.game_ms = s.ColumnInt(5);
    row.entry.submitted = s.ColumnInt(6);
    row.entry.seq = s.ColumnInt(7);
    row.status = StatusFromDb(s.Column(8));
    row.version = s.Column(9);
    row.hidden = s.ColumnInt(10) != 0;
    row.same_as = s.Column(11);
    s.Run();
    return row;
  }

  static std::optional<Claimed> ClaimOne(Statement& s, const std::string& worker, Millis lease_ms) {
    s.Text(1, worker).Int(2, NowMillis()).Int(3, lease_ms);
    std::optional<Claimed> claimed;
    if (s.Step()) {
      claimed = ReadClaimed(s);
      claimed->worker = worker;
    }
    s.Run();
    return claimed;
  }

  void Backup(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
      throw StoreError(path + " exists already: a backup goes into a new file");
    Reader r(*this);
    // From a reading connection: the copy is of one moment, taken in one
    // step while the writer goes on into the log.
    {
      Db copy = Connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", r.db(), "main");
      if (!backup) {
        std::string message = path + ": " + sqlite3_errmsg(copy.get());
        copy.reset();
        ::unlink(path.c_str());
        throw StoreError(message);
      }
      int rc = sqlite3_backup_step(backup, -1);
      sqlite3_backup_finish(backup);
      if (rc == SQLITE_DONE) return;
      std::string message = path + ": " + sqlite3_errstr(rc);
      copy.reset();
      ::unlink(path.c_str());
      throw StoreError(message);
    }
  }

 private:
  // A reading connection, taken from the idle ones or opened, and given
  // back when the reader is done.
  class Reader {
   public:
    explicit Reader(SqliteStore& store) : store_(store) {
      {
        std::lock_guard lock(store.readers_mutex_);
        if (!store.idle_readers_.empty()) {
          db_ = std::move(store.idle_readers_.back());
          store.idle_readers_.pop_back();
        }
      }
      if (!db_) {
        db_ = Connect(store.path_, SQLITE_OPEN_READWRITE);
        Exec(db_.get(), "PRAGMA query_only = ON", store.path_);
      }
    }
    ~Reader() {
      std::lock_guard lock(store_.readers_mutex_);
      if (store_.idle_readers_.size() < kIdleReaders) store_.idle_readers_.push_back(std::move(db_));
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    sqlite3* db() const { return db_.get(); }
    Db& conn() { return db_; }

   private:
    SqliteStore& store_;
    Db db_;
  };

  struct PendingSubmission {
    const NewRun* run;
    std::optional<std::pair<RunRecord, bool>> result;
    std::exception_ptr error;
    bool done = false;
  };

  // One transaction for `batch`, one sync at its commit. A run whose
  // statements fail gets that error and the others go on; a commit that
  // fails is every run's error (none of them stored).
  void CommitSubmissions(const std::vector<PendingSubmission*>& batch) {
    try {
      std::lock_guard lock(write_mutex_);
      sqlite3* db = writer_.get();
      Synced synced(db);
      // Another process may insert the same file between the two
      // statements but for the transaction; the unique SHA-256 decides
      // which is first.
      Transaction t(db);
      Statement insert(writer_,
                       "INSERT INTO runs (sha256, id, body, name, session, session_started, "
                       "submitted, address, turn) VALUES (?1, ?2, x'', ?3, ?4, ?5, ?6, ?7, "
                       MELDRA_QUEUE_TURN("?7") ") "
                       "ON CONFLICT (sha256) DO NOTHING");
      Statement file(writer_, "INSERT INTO run_files (seq, body) VALUES (?1, ?2)");
      Statement select(writer_, std::string("SELECT ") + kRecordColumns + " FROM runs WHERE sha256 = ?1");
      for (PendingSubmission* p : batch) {
        const NewRun& run = *p->run;
        // A run and its file are stored together or not at all.
        Exec(db, "SAVEPOINT submission", path_);
        try {
          insert.Reset();
          insert.Text(1, run.sha256)
              .Text(2, RunId(run.sha256))
              .Text(3, run.name)
              .Text(4, run.session)
              .Int(5, run.session_started)
              .Int(6, run.submitted)
              .Text(7, run.address)
              .Run();
          const bool added = sqlite3_changes(db) == 1;
          if (added) {
            file.Reset();
            file.Int(1, sqlite3_last_insert_rowid(db)).Blob(2, run.body).Run();
          }
          // Finished before the commit (Reset): a statement still stepping
          // holds its read of the log, and no checkpoint could then start
          // the log anew, which would grow by every submission.
          select.Reset();
          select.Text(1, run.sha256);
          if (!select.Step()) throw StoreError("the run " + RunId(run.sha256) + " was not stored");
          p->result.emplace(ReadRecord(select), added);
          select.Reset();
          Exec(db, "RELEASE submission", path_);
        } catch (...) {
          p->error = std::current_exception();
          insert.Reset();
          file.Reset();
          select.Reset();
          sqlite3_exec(db, "ROLLBACK TO submission; RELEASE submission", nullptr, nullptr, nullptr);
        }
      }
      insert.Reset();
      file.Reset();
      select.Reset();
      t.Commit();
    } catch (...) {
      for (PendingSubmission* p : batch) {
        p->result.reset();
        p->error = std::current_exception();
      }
    }
  }

  static Statement& BindVerdict(Statement& s, const Verdict& v) {
    return s.Text(3, Name(v.status()))
        .Text(4, Name(v.list()))
        .Text(5, Name(v.reason_kind()))
        .Text(6, v.reason())
        .Text(7, v.game().version)
        .Int(8, v.game().score)
        .Int(9, v.game().level)
        .Int(10, v.game().game_ms)
        .Text(12, v.final_state());
  }

  std::string path_;
  // The submissions waiting for a commit, and whether one is under way.
  std::mutex submit_mutex_;
  std::condition_variable submit_cv_;
  std::vector<PendingSubmission*> submissions_;
  bool committing_ = false;
  std::mutex write_mutex_;
  Db writer_;
  std::mutex readers_mutex_;
  std::vector<Db> idle_readers_;
};

}  // namespace

std::unique_ptr<Store> OpenSqliteStore(const std::string& path) {
  return std::make_unique<SqliteStore>(path);
}

}  // namespace scores
