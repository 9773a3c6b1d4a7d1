// The store in PostgreSQL, for a site whose HTTP processes and workers run
// on several machines: the database is the only state they share, and the
// leases of the queue run on the database's own clock, so that the
// machines' clocks need not agree.
//
// libpq alone: the statements are few and fixed, each one a transaction
// of its own, and a wrapper would add nothing but a dependency. Each is
// prepared once per connection, and the run files come back as bytes,
// not as hex text twice their size.
#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "server/store.h"
#include "server/store_backends.h"
#include "server/store_schema.h"

extern char** environ;

namespace scores {
namespace {

// Connections open at once; a thread beyond that waits for one to be free
// (for kAnswerMs at most). Four, not more: the server spends the more CPU
// on the same statements the more of them come at once. With four
// verifiers and eight clients submitting, its CPU a run was 2.7-2.8 ms
// with eight connections, 1.8 ms with four and 1.5 ms with three, and the
// runs were verified soonest with three or four (BENCHMARKS.md).
constexpr int kPoolSize = 4;

// Every call has a deadline, so that a database that stops answering (a
// cut line, a partition, a server that hangs) costs the caller an error
// within seconds rather than a thread blocked until TCP gives up:
// - the server cancels a statement after kStatementMs (statement_timeout,
//   which also bounds the wait for another connection's lock);
// - the client gives up on an answer kAnswerMs after sending the statement,
//   whatever the line does, and closes that connection;
// - a connection is opened within kConnectSeconds (libpq's connect_timeout);
// - TCP itself notices a dead line: keepalives after kKeepaliveIdle s idle,
//   every kKeepaliveInterval s, kKeepaliveCount unanswered ones close it;
//   data unacknowledged for kAnswerMs (tcp_user_timeout) closes it too.
// The address may set other values of these (postgresql://...?keepalives_idle=30).
constexpr Millis kStatementMs = 5000;
constexpr Millis kAnswerMs = kStatementMs + 1000;
constexpr int kConnectSeconds = 3;
constexpr int kKeepaliveIdle = 3;
constexpr int kKeepaliveInterval = 1;
constexpr int kKeepaliveCount = 3;
// Reverify reads every run at once: a statement of its own length.
constexpr Millis kAllRunsStatementMs = 10 * 60 * 1000;

// The database's clock in milliseconds since the epoch.
#define MELDRA_DB_NOW "(extract(epoch FROM clock_timestamp()) * 1000)::bigint"

// Under a lock of the transaction, so that two processes starting at once
// on an empty database do not both create a table (PostgreSQL's IF NOT
// EXISTS is no guard against a concurrent CREATE); SchemaStatements() adds
// the rest and the commit.
constexpr const char* kSchema = R"sql(
BEGIN;
SELECT pg_advisory_xact_lock(hashtext('meldra-tarvok-scores schema'));
CREATE TABLE IF NOT EXISTS sessions (
  id text PRIMARY KEY,
  created bigint NOT NULL,
  address text NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS sessions_created ON sessions (created);
CREATE TABLE IF NOT EXISTS runs (
  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  sha256 text NOT NULL UNIQUE,
  id text NOT NULL UNIQUE,
  body bytea NOT NULL,
  name text NOT NULL,
  session text NOT NULL DEFAULT '',
  session_started bigint NOT NULL DEFAULT 0,
  submitted bigint NOT NULL,
  address text NOT NULL DEFAULT '',
  status text NOT NULL DEFAULT 'queued' CHECK (status IN ('queued', 'verified', 'rejected')),
  reason_kind text NOT NULL DEFAULT '',
  reason text NOT NULL DEFAULT '',
  list text NOT NULL DEFAULT '' CHECK (list IN ('', 'live', 'all')),
  version text NOT NULL DEFAULT '',
  score integer NOT NULL DEFAULT 0,
  level integer NOT NULL DEFAULT 0,
  game_ms bigint NOT NULL DEFAULT 0,
  hidden boolean NOT NULL DEFAULT false,
  lease_owner text,
  lease_until bigint,
  claims integer NOT NULL DEFAULT 0,
  verifications integer NOT NULL DEFAULT 0,
  verified_by text NOT NULL DEFAULT '',
  verified_at bigint,
  final_state text NOT NULL DEFAULT '',
  same_as text NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS runs_board_live
  ON runs (version, status, hidden, list, score DESC, game_ms, submitted, seq);
CREATE INDEX IF NOT EXISTS runs_board_all
  ON runs (version, status, hidden, score DESC, game_ms, submitted, seq);
)sql";

// kSchema, then what later versions added (store_schema.h), only where it
// is missing: ALTER TABLE (and CREATE INDEX) lock the table even when
// there is nothing to do, and a process starting beside others' long
// transactions would wait for them.
// PostgreSQL's own: the transaction that last changed a run's place on a
// board, which the other processes' boards in memory read their changes by.
inline constexpr AddedColumn kPostgresColumns[] = {
    {"board_xid", "board_xid xid8"},
};
// And the queue in its claims' order, without the lease: a claim, which
// sets it, then changes no column of an index, and PostgreSQL keeps the
// row's new version beside the old one without a new entry in every index.
inline constexpr AddedIndex kPostgresIndexes[] = {
    {"runs_board_xid", "CREATE INDEX runs_board_xid ON runs (board_xid)"},
    {"runs_queue_turn", "CREATE INDEX runs_queue_turn ON runs (status, turn, submitted, seq)"},
};

std::string SchemaStatements() {
  std::string sql = std::string(kSchema) + "DO $$\nBEGIN\n";
  auto column = [&](const AddedColumn& added) {
    sql += std::string("  IF NOT EXISTS (SELECT 1 FROM information_schema.columns ") +
           "WHERE table_schema = current_schema() AND table_name = 'runs' AND column_name = '" +
           added.name + "') THEN\n    ALTER TABLE runs ADD COLUMN " + added.definition +
           ";\n  END IF;\n";
  };
  auto index = [&](const AddedIndex& added) {
    sql += std::string("  IF to_regclass('") + added.name + "') IS NULL THEN\n    " + added.create +
           ";\n  END IF;\n";
  };
  for (const AddedColumn& added : kAddedColumns) column(added);
  for (const AddedColumn& added : kPostgresColumns) column(added);
  for (const AddedIndex& added : kAddedIndexes) index(added);
  for (const AddedIndex& added : kPostgresIndexes) index(added);
  for (const char* dropped : kDroppedIndexes)
    sql += std::string("  IF to_regclass('") + dropped + "') IS NOT NULL THEN\n    DROP INDEX " +
           dropped + ";\n  END IF;\n";
  return sql + "END $$;\nCOMMIT;\n";
}

// The rate limit's counts (TakeRate): per kind, address and minute of the
// database's clock, only this minute's and the last one's ever needed.
// Unlogged: a crash of the database may forget a minute's counts.
constexpr const char* kRateSchema = R"sql(
BEGIN;
SELECT pg_advisory_xact_lock(hashtext('meldra-tarvok-scores schema'));
CREATE UNLOGGED TABLE IF NOT EXISTS rate_counts (
  kind text NOT NULL,
  key text NOT NULL,
  minute bigint NOT NULL,
  n integer NOT NULL,
  PRIMARY KEY (kind, key, minute)
);
COMMIT;
)sql";

// What the board needs of a run, in the order ReadBoardRow reads it.
#define MELDRA_BOARD_COLUMNS \
  "runs.id, runs.name, runs.list, runs.score, runs.level, runs.game_ms, runs.submitted, runs.seq, " \
  "runs.status, runs.version, runs.hidden, runs.same_as"

constexpr const char* kRecordColumns =
    "id, name, status, reason_kind, reason, list, version, score, level, game_ms, "
    "submitted, session, hidden, claims, verifications, verified_by, same_as";

struct ClearResult {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

// libpq's and pg_dump's messages end in a line break.
std::string Trim(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}
std::string Message(const char* text) {
  std::string s = Trim(text);
  return s.empty() ? "no answer from the database" : s;
}

// A statement that a unique index refused (SQLSTATE 23505).
struct UniqueViolation : StoreError {
  using StoreError::StoreError;
};

// How often a verdict's statement is sent when runs_same_game refuses it.
// Each refusal means another verdict of the same game was committed in
// between, so the next sending finds that run in the place; only while
// copies of one game keep taking and leaving its place at once does it
// come again. Past this many the error goes up (for a worker: its runs'
// leases run out and they are verified again).
constexpr int kSameGameSendings = 8;

// Statements whose connection was lost, or whose answer did not come in
// time: whether the server carried them out is not known.
struct ConnectionLost : StoreError {
  using StoreError::StoreError;
};

// A verdict's final state ($11) and the run whose place it is: the
// verified run of its version ($7) with that state that holds a place.
// `final_state <> ''` spelled out lets a plan made once for every value
// (the statement is prepared) use runs_same_game, whose condition holds it.
// A worker's verdict ($1 the run, $2 the worker), stored while the worker
// holds the run's lease.
#define MELDRA_FINISH                                                                        \
  "UPDATE runs SET status = $3, list = $4, reason_kind = $5, reason = $6, "                 \
  "version = $7, score = $8, level = $9, game_ms = $10, "                                   \
  "verifications = verifications + 1, verified_by = $2, "                                   \
  "verified_at = " MELDRA_DB_NOW ", lease_owner = NULL, lease_until = NULL, "               \
  "board_xid = pg_current_xact_id(), " MELDRA_SAME_GAME                                      \
  " WHERE id = $1 AND lease_owner = $2 AND status = 'queued' "                               \
  "RETURNING " MELDRA_BOARD_COLUMNS

#define MELDRA_SAME_GAME                                                                 \
  "final_state = $11, same_as = CASE WHEN $3 = 'verified' AND $11 <> '' THEN "            \
  "coalesce((SELECT f.id FROM runs f WHERE f.version = $7 AND f.final_state = $11 "       \
  "AND f.final_state <> '' AND f.status = 'verified' AND f.same_as = '' AND f.id <> $1 "    \
  "LIMIT 1), '') ELSE '' END"

// A statement's parameter: text, or bytes sent as they are (the run file).
struct Param {
  std::string value;
  bool binary = false;
};

Param Text(const std::string& s) {
  // Text goes to libpq as a C string, which would end at the first NUL.
  if (s.find('\0') != std::string::npos) throw StoreError("text for the database holds a NUL character");
  return {s, false};
}
Param Int(std::int64_t v) { return {std::to_string(v), false}; }
// A text[] as its literal: each element quoted, its quotes and
// backslashes escaped.
Param TextArray(const std::vector<std::string>& items) {
  std::string literal = "{";
  for (const std::string& item : items) {
    if (literal.size() > 1) literal += ',';
    literal += '"';
    for (char c : item) {
      if (c == '"' || c == '\\') literal += '\\';
      literal += c;
    }
    literal += '"';
  }
  return Text(literal + "}");
}
Param Bytes(const std::string& s) { return {s, true}; }

// A result's fields come as text, or, where a statement asks for it
// (Results::kBinary: the run files), as the server holds them: text as it
// is, a bigint as 8 bytes in network order, bytes as they are rather than
// twice as many hex digits.
std::string Field(const PGresult* r, int row, int col) {
  return std::string(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
}
std::int64_t FieldInt(const PGresult* r, int row, int col) {
  if (PQfformat(r, col) == 1) {
    const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, col));
    const int n = PQgetlength(r, row, col);
    if (n != 8 && n != 4) throw StoreError("the database sent a number of " + std::to_string(n) + " bytes");
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return n == 8 ? static_cast<std::int64_t>(v) : static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  }
  return std::strtoll(PQgetvalue(r, row, col), nullptr, 10);
}
std::string FieldBytes(const PGresult* r, int row, int col) {
  if (PQfformat(r, col) == 1) return Field(r, row, col);
  std::size_t n = 0;
  unsigned char* bytes =
      PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, col)), &n);
  if (!bytes) throw StoreError("out of memory reading a run file from the database");
  std::string s(reinterpret_cast<const char*>(bytes), n);
  PQfreemem(bytes);
  return s;
}

RunRecord ReadRecord(const PGresult* r, int row) {
  RunRecord rec;
  rec.id = Field(r, row, 0);
  rec.name = Field(r, row, 1);
  rec.status = StatusFromDb(Field(r, row, 2));
  rec.reason_kind = ReasonKindFromDb(Field(r, row, 3));
  rec.reason = Field(r, row, 4);
  rec.list = ListFromDb(Field(r, row, 5));
  rec.version = Field(r, row, 6);
  rec.score = static_cast<int>(FieldInt(r, row, 7));
  rec.level = static_cast<int>(FieldInt(r, row, 8));
  rec.game_ms = FieldInt(r, row, 9);
  rec.submitted = FieldInt(r, row, 10);
  rec.session = Field(r, row, 11);
  rec.hidden = Field(r, row, 12) == "t";
  rec.claims = static_cast<int>(FieldInt(r, row, 13));
  rec.verifications = static_cast<int>(FieldInt(r, row, 14));
  rec.verified_by = Field(r, row, 15);
  rec.same_as = Field(r, row, 16);
  return rec;
}

BoardRow ReadBoardRow(const PGresult* r, int row, int first = 0) {
  BoardRow b;
  b.entry.id = Field(r, row, first + 0);
  b.entry.name = Field(r, row, first + 1);
  b.entry.list = ListFromDb(Field(r, row, first + 2));
  b.entry.score = static_cast<int>(FieldInt(r, row, first + 3));
  b.entry.level = static_cast<int>(FieldInt(r, row, first + 4));
  b.entry.game_ms = FieldInt(r, row, first + 5);
  b.entry.submitted = FieldInt(r, row, first + 6);
  b.entry.seq = FieldInt(r, row, first + 7);
  b.status = StatusFromDb(Field(r, row, first + 8));
  b.version = Field(r, row, first + 9);
  b.hidden = Field(r, row, first + 10) == "t";
  b.same_as = Field(r, row, first + 11);
  return b;
}

Claimed ReadClaimed(const PGresult* r, int row) {
  Claimed c;
  c.id = Field(r, row, 0);
  c.body = FieldBytes(r, row, 1);
  c.session = Field(r, row, 2);
  c.session_started = FieldInt(r, row, 3);
  c.submitted = FieldInt(r, row, 4);
  return c;
}

// Whether an error says that the server answers but cannot store: a
// read-only server or transaction, a full disk, no right to write.
bool IsUnwritable(const PGresult* r) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (!state) return false;
  const std::string_view s(state);
  return s == "25006" || s == "42501" || s == "53100";
}

PGconn* Connect(const std::string& address) {
  // Defaults first, so that the address may change them; the encoding
  // last: every text is UTF-8.
  const std::string connect = std::to_string(kConnectSeconds);
  const std::string idle = std::to_string(kKeepaliveIdle);
  const std::string interval = std::to_string(kKeepaliveInterval);
  const std::string count = std::to_string(kKeepaliveCount);
  const std::string user_timeout = std::to_string(kAnswerMs);
  // A prepared statement is parsed once but planned at every call with its
  // values: the plan made once for every value (PostgreSQL's choice after
  // five calls) read the whole queue for a claim, 1,000 runs took 72 s
  // instead of 7-14.
  const std::string options = "-c statement_timeout=" + std::to_string(kStatementMs) +
                              " -c plan_cache_mode=force_custom_plan";
  const char* keys[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", "options",
                        "fallback_application_name", "dbname", "client_encoding", nullptr};
  const char* values[] = {connect.c_str(), "1", idle.c_str(), interval.c_str(), count.c_str(),
                          user_timeout.c_str(), options.c_str(), "meldra-tarvok-scores",
                          address.c_str(), "UTF8", nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (!conn) throw StoreError("cannot connect to the database: out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = Message(PQerrorMessage(conn));
    PQfinish(conn);
    throw StoreError("cannot connect to the database: " + message);
  }
  // The server's notices ("relation exists, skipping") would go to
  // standard error, which is the service's log.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  // A commit is answered once it is on the disk (and a run answered
  // "queued" kept whatever happens next) only with synchronous_commit on,
  // the server's default: where a server or an address turned it off, it
  // is on again for this connection (a stronger setting stays).
  Result sync(PQexec(conn,
                     "SELECT set_config('synchronous_commit', 'on', false) "
                     "WHERE current_setting('synchronous_commit') = 'off'"));
  if (PQresultStatus(sync.get()) != PGRES_TUPLES_OK) {
    std::string message = Message(PQerrorMessage(conn));
    PQfinish(conn);
    throw StoreError("cannot connect to the database: " + message);
  }
  // Sending never blocks: a statement goes out in Exec's loop, under its
  // deadline.
  PQsetnonblocking(conn, 1);
  return conn;
}

// Whether a connection that waited idle in the pool is closed: the server
// closed it (restarted, or ended it), or TCP's keepalives found the line
// dead meanwhile. An idle connection has nothing to read; one that has
// (an error, the end of the stream, a message it did not ask for) is not
// trusted with a statement.
bool Closed(PGconn* conn) {
  if (PQstatus(conn) != CONNECTION_OK) return true;
  pollfd fd{PQsocket(conn), POLLIN, 0};
  if (fd.fd < 0) return true;
  int n;
  do n = ::poll(&fd, 1, 0);
  while (n < 0 && errno == EINTR);
  return n != 0;
}

// An open connection and the statements prepared on it: each of the
// store's statements is parsed and planned once per connection (its name
// here, by its text), not at every call. A connection opened again
// (PQreset) has none.
struct PooledConn {
  PGconn* pg = nullptr;
  std::map<std::string, std::string> prepared;  // text -> name
};
using Pooled = std::unique_ptr<PooledConn>;

// The connections, one per thread at a time.
class Pool {
 public:
  explicit Pool(std::string address) : address_(std::move(address)) {}
  ~Pool() {
    for (Pooled& c : idle_) PQfinish(c->pg);
  }
  const std::string& address() const { return address_; }

  Pooled Take() {
    {
      std::unique_lock lock(mutex_);
      if (!free_.wait_for(lock, std::chrono::milliseconds(kAnswerMs),
                          [&] { return !idle_.empty() || open_ < kPoolSize; }))
        throw StoreError("no connection to the database came free within " +
                         std::to_string(kAnswerMs / 1000) + " s: the database is slow or cut off");
      Pooled c;
      if (!idle_.empty()) {
        c = std::move(idle_.back());
        idle_.pop_back();
      } else {
        ++open_;
      }
      // One found closed is opened anew before a statement is sent on it,
      // so that the statement goes out once, on a live line.
      if (c && !Closed(c->pg)) return c;
      if (c) PQfinish(c->pg);
    }
    try {
      auto c = std::make_unique<PooledConn>();
      c->pg = Connect(address_);
      return c;
    } catch (...) {
      Give(nullptr);
      throw;
    }
  }
  // Gives a connection back (or, for nullptr, the room for one).
  void Give(Pooled c) {
    {
      std::lock_guard lock(mutex_);
      if (c) idle_.push_back(std::move(c));
      else --open_;
    }
    free_.notify_one();
  }

 private:
  std::string address_;
  std::mutex mutex_;
  std::condition_variable free_;
  std::vector<Pooled> idle_;
  int open_ = 0;
};

class Connection {
 public:
  explicit Connection(Pool& pool) : pool_(pool), conn_(pool.Take()) {}
  ~Connection() {
    if (conn_ && (broken_ || PQtransactionStatus(conn_->pg) != PQTRANS_IDLE)) {
      // Left in the middle of something (a lost connection, an answer
      // that did not come in time): not for the next user.
      PQfinish(conn_->pg);
      conn_.reset();
    }
    pool_.Give(std::move(conn_));
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  PGconn* get() const { return conn_->pg; }
  std::map<std::string, std::string>& prepared() { return conn_->prepared; }
  // The connection is closed when given back.
  void Break() { broken_ = true; }

 private:
  Pool& pool_;
  Pooled conn_;
  bool broken_ = false;
};

// Waits until the connection's socket can be read (or, `write`, written),
// or until `until`; false when the time ran out.
bool WaitSocket(PGconn* conn, bool write, std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{PQsocket(conn), static_cast<short>(POLLIN | (write ? POLLOUT : 0)), 0};
    if (fd.fd < 0) return true;  // closed: the next call says why
    const int n = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;
  }
}

enum class Sent { kAnswered, kFailed, kTimedOut };

// How a statement's result comes: as text, or in the server's binary form.
enum class Results { kText = 0, kBinary = 1 };

// Waits for what was sent on `conn` until `until`; the last result is kept
// in `out`.
Sent Await(PGconn* conn, std::chrono::steady_clock::time_point until, Result& out) {
  for (;;) {
    const int flushed = PQflush(conn);
    if (flushed == 0) break;
    if (flushed < 0) return Sent::kFailed;
    if (!WaitSocket(conn, true, until)) return Sent::kTimedOut;
    if (!PQconsumeInput(conn)) return Sent::kFailed;
  }
  for (;;) {
    while (PQisBusy(conn)) {
      if (!WaitSocket(conn, false, until)) return Sent::kTimedOut;
      if (!PQconsumeInput(conn)) return Sent::kFailed;
    }
    PGresult* r = PQgetResult(conn);
    if (!r) return out ? Sent::kAnswered : Sent::kFailed;
    out.reset(r);
  }
}

// The name of `sql` prepared on `conn` (`name`, left null when it could not
// be: the server's answer is then in `out`), prepared first if it is not.
Sent Prepare(PGconn* conn, const std::string& sql, int n, std::map<std::string, std::string>& prepared,
             std::chrono::steady_clock::time_point until, Result& out, const std::string*& name) {
  auto it = prepared.find(sql);
  if (it == prepared.end()) {
    const std::string fresh = "meldra_" + std::to_string(prepared.size() + 1);
    if (!PQsendPrepare(conn, fresh.c_str(), sql.c_str(), n, nullptr)) return Sent::kFailed;
    const Sent sent = Await(conn, until, out);
    // A statement the server refused is answered as it would have been.
    if (sent != Sent::kAnswered || PQresultStatus(out.get()) != PGRES_COMMAND_OK) return sent;
    out.reset();
    it = prepared.emplace(sql, fresh).first;
  }
  name = &it->second;
  return Sent::kAnswered;
}

// One statement on `conn`, its answer awaited until `deadline_ms` after it
// is sent: libpq's asynchronous calls, since PQexecParams waits for as
// long as the line lets it. The last result is kept in `out`. With
// `prepared` (the connection's statements), the statement is prepared on
// the connection the first time and carried out by its name from then on.
Sent Exec(PGconn* conn, const std::string& sql, int n, const char* const* values, const int* lengths,
          const int* formats, Millis deadline_ms, Result& out, Results results = Results::kText,
          std::map<std::string, std::string>* prepared = nullptr) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  if (!prepared) {
    if (!PQsendQueryParams(conn, sql.c_str(), n, nullptr, values, lengths, formats, static_cast<int>(results)))
      return Sent::kFailed;
    return Await(conn, until, out);
  }
  const std::string* name = nullptr;
  const Sent sent = Prepare(conn, sql, n, *prepared, until, out, name);
  if (!name) return sent;
  if (!PQsendQueryPrepared(conn, name->c_str(), n, values, lengths, formats, static_cast<int>(results)))
    return Sent::kFailed;
  return Await(conn, until, out);
}

// Whether a statement may be sent again after the connection was lost
// under it: when the first one was carried out after all, the second
// finds its work done and answers as if it had done it (a read, a hide,
// the same file stored again), or answers differently in a way the caller
// expects anyway. A claim, a verdict and a new session are not sent
// again: the caller hears of the loss and tries again itself.
enum class Again { kYes, kNo };

class PostgresStore final : public Store {
 public:
  explicit PostgresStore(const std::string& address) : pool_(address) {
    Connection c(pool_);
    Result r(PQexec(c.get(), SchemaStatements().c_str()));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
      std::string message = Message(PQerrorMessage(c.get()));
      Result rollback(PQexec(c.get(), "ROLLBACK"));
      throw StoreError("creating the tables: " + message);
    }
    Result rate(PQexec(c.get(), kRateSchema));
    if (PQresultStatus(rate.get()) != PGRES_COMMAND_OK) {
      std::string message = Message(PQerrorMessage(c.get()));
      Result rollback(PQexec(c.get(), "ROLLBACK"));
      throw StoreError("creating the tables: " + message);
    }
  }

  void AddSession(const std::string& id, Millis created, const std::string& address) override {
    if (id.empty()) throw StoreError("a session needs an id");
    Result r = Query("INSERT INTO sessions (id, created, address) VALUES ($1, $2, $3) "
                     "ON CONFLICT (id) DO NOTHING",
                     {Text(id), Int(created), Text(address)}, Again::kNo);
    if (std::string(PQcmdTuples(r.get())) != "1") throw StoreError("the session " + id + " is open already");
  }

  std::optional<Millis> SessionStarted(const std::string& id) override {
    Result r = Query("SELECT created FROM sessions WHERE id = $1", {Text(id)}, Again::kYes);
    if (PQntuples(r.get()) == 0) return std::nullopt;
    return FieldInt(r.get(), 0, 0);
  }

  void ForgetSessions(Millis before) override {
    Query("DELETE FROM sessions WHERE created < $1", {Int(before)}, Again::kYes);
  }

  std::pair<RunRecord, bool> Submit(const NewRun& run) override {
    CheckNewRun(run);
    // One statement: of two equal files sent at once, the second waits for
    // the first's row and then does nothing. Sent again after a lost
    // connection, a file that did arrive the first time is answered as not
    // new, with its record.
    // No conflict target: every unique key of the row is an arbiter. With
    // only the hash named, the second of two inserts at the same moment
    // passed the hash's check before the first's row was there, waited for
    // it at the id's index, and failed there with a duplicate key. The id
    // is made of the hash, so a conflict on either is the same run.
    const std::string id = RunId(run.sha256);
    Result r = Query(std::string("INSERT INTO runs (sha256, id, body, name, session, session_started, "
                                 "submitted, address, turn) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
                                 MELDRA_QUEUE_TURN("$8") ") "
                                 "ON CONFLICT DO NOTHING RETURNING ") +
                         kRecordColumns,
                     {Text(run.sha256), Text(id), Bytes(run.body), Text(run.name),
                      Text(run.session), Int(run.session_started), Int(run.submitted), Text(run.address)},
                     Again::kYes);
    if (PQntuples(r.get()) == 1) return {ReadRecord(r.get(), 0), true};
    Result old = Query(std::string("SELECT ") + kRecordColumns +
                           " FROM runs WHERE sha256 = $1 OR id = $2 ORDER BY seq LIMIT 1",
                       {Text(run.sha256), Text(id)}, Again::kYes);
    if (PQntuples(old.get()) == 0) throw StoreError("the run " + id + " was not stored");
    return {ReadRecord(old.get(), 0), false};
  }

  std::optional<RunRecord> Run(const std::string& id) override {
    Result r = Query(std::string("SELECT ") + kRecordColumns + " FROM runs WHERE id = $1", {Text(id)},
                     Again::kYes);
    if (PQntuples(r.get()) == 0) return std::nullopt;
    return ReadRecord(r.get(), 0);
  }

  long long QueuedFrom(const std::string& address) override {
    Result r = Query("SELECT count(*) FROM runs WHERE status = 'queued' AND address = $1",
                     {Text(address)}, Again::kYes);
    return FieldInt(r.get(), 0, 0);
  }

  std::optional<std::string> RunFile(const std::string& id) override {
    Result r = Query("SELECT body FROM runs WHERE id = $1", {Text(id)}, Again::kYes, kStatementMs,
                     Results::kBinary);
    if (PQntuples(r.get()) == 0) return std::nullopt;
    return FieldBytes(r.get(), 0, 0);
  }

  std::vector<BoardEntry> Board(bool live_only, const std::string& version, int limit) override {
    std::vector<BoardEntry> board;
    if (limit <= 0) return board;
    const char* sql = live_only
        ? "SELECT id, name, list, score, level, game_ms, submitted, seq FROM runs "
          "WHERE version = $1 AND status = 'verified' AND hidden = false AND list = 'live' "
          "AND same_as = '' ORDER BY score DESC, game_ms, submitted, seq LIMIT $2"
        : "SELECT id, name, list, score, level, game_ms, submitted, seq FROM runs "
          "WHERE version = $1 AND status = 'verified' AND hidden = false AND same_as = '' "
          "ORDER BY score DESC, game_ms, submitted, seq LIMIT $2";
    Result r = Query(sql, {Text(version), Int(limit)}, Again::kYes);
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      BoardEntry e;
      e.rank = i + 1;
      e.id = Field(r.get(), i, 0);
      e.name = Field(r.get(), i, 1);
      e.list = ListFromDb(Field(r.get(), i, 2));
      e.score = static_cast<int>(FieldInt(r.get(), i, 3));
      e.level = static_cast<int>(FieldInt(r.get(), i, 4));
      e.game_ms = FieldInt(r.get(), i, 5);
      e.submitted = FieldInt(r.get(), i, 6);
      e.seq = FieldInt(r.get(), i, 7);
      board.push_back(std::move(e));
    }
    return board;
  }

  std::optional<Claimed> Claim(const std::string& worker, Millis lease_ms) override {
    CheckWorker(worker);
    CheckLease(lease_ms);
    // SKIP LOCKED: workers claiming at the same moment each take another
    // row instead of waiting for each other's. A row whose lease another
    // worker set after this statement's snapshot is checked again once
    // locked, and passed over. The rounds: store_schema.h.
    Result r = Query("WITH next AS (SELECT seq FROM runs WHERE status = 'queued' "
                     "AND (lease_until IS NULL OR lease_until <= " MELDRA_DB_NOW ") "
                     "ORDER BY turn, submitted, seq LIMIT 1 FOR UPDATE SKIP LOCKED) "
                     "UPDATE runs SET lease_owner = $1, lease_until = " MELDRA_DB_NOW " + $2::bigint, "
                     "claims = claims + 1 FROM next WHERE runs.seq = next.seq "
                     "RETURNING runs.id, runs.body, runs.session, runs.session_started, runs.submitted",
                     {Text(worker), Int(lease_ms)}, Again::kNo, kStatementMs, Results::kBinary);
    if (PQntuples(r.get()) == 0) return std::nullopt;
    return ReadClaimed(r.get(), 0);
  }

  bool Renew(const std::string& id, const std::string& worker, Millis lease_ms) override {
    CheckWorker(worker);
    CheckLease(lease_ms);
    Result r = Query("UPDATE runs SET lease_until = " MELDRA_DB_NOW " + $3::bigint "
                     "WHERE id = $1 AND lease_owner = $2 AND status = 'queued'",
                     {Text(id), Text(worker), Int(lease_ms)}, Again::kYes);
    return std::string(PQcmdTuples(r.get())) != "0";
  }

  void Release(const std::vector<Held>& runs) override {
    for (const Held& h : runs) CheckWorker(h.worker);
    if (runs.empty()) return;
    std::vector<std::string> ids, workers;
    for (const Held& h : runs) {
      ids.push_back(h.id);
      workers.push_back(h.worker);
    }
    // Once, not again after a lost connection: it is asked at a stop, which
    // it should not hold up; the leases run out then as after a kill.
    Query("UPDATE runs SET lease_owner = NULL, lease_until = NULL "
          "FROM unnest($1::text[], $2::text[]) AS held(id, worker) "
          "WHERE runs.id = held.id AND runs.lease_owner = held.worker AND runs.status = 'queued'",
          {TextArray(ids), TextArray(workers)}, Again::kNo);
  }

  bool Finish(const std::string& id, const std::string& worker, const Verdict& v) override {
    CheckWorker(worker);
    Result r = SameGameQuery(MELDRA_FINISH, VerdictParams(id, worker, v), Again::kNo);
    return Changed(r.get());
  }

  // One statement: the claims' runs in the queue's order, numbered, and
  // the workers' names numbered as they came, matched number to number.
  std::vector<Claimed> ClaimEach(const std::vector<std::string>& workers, Millis lease_ms) override {
    for (const std::string& w : workers) CheckWorker(w);
    CheckLease(lease_ms);
    std::vector<Claimed> claimed;
    if (workers.empty()) return claimed;
    Result r = Query("WITH next AS (SELECT seq, turn, submitted FROM runs WHERE status = 'queued' "
                     "AND (lease_until IS NULL OR lease_until <= " MELDRA_DB_NOW ") "
                     "ORDER BY turn, submitted, seq LIMIT cardinality($1::text[]) "
                     "FOR UPDATE SKIP LOCKED), "
                     "numbered AS (SELECT seq, row_number() OVER (ORDER BY turn, submitted, seq) AS k "
                     "FROM next), "
                     "owners AS (SELECT name, k FROM unnest($1::text[]) WITH ORDINALITY AS o(name, k)) "
                     "UPDATE runs SET lease_owner = owners.name, "
                     "lease_until = " MELDRA_DB_NOW " + $2::bigint, claims = claims + 1 "
                     "FROM numbered JOIN owners USING (k) WHERE runs.seq = numbered.seq "
                     "RETURNING runs.id, runs.body, runs.session, runs.session_started, runs.submitted, "
                     "runs.lease_owner, numbered.k",
                     {TextArray(workers), Int(lease_ms)}, Again::kNo, kStatementMs, Results::kBinary);
    std::vector<std::pair<std::int64_t, Claimed>> in_turn;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      Claimed c = ReadClaimed(r.get(), i);
      c.worker = Field(r.get(), i, 5);
      in_turn.emplace_back(FieldInt(r.get(), i, 6), std::move(c));
    }
    std::sort(in_turn.begin(), in_turn.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [k, c] : in_turn) claimed.push_back(std::move(c));
    return claimed;
  }

  // The verdicts' statements in one transaction, sent at once in libpq's
  // pipeline mode: one round trip, each statement seeing the ones before
  // it. Two workers placing copies of one game at once: the unique index
  // refuses one batch, which, sent again, finds the other's run.
  //
  // A batch whose connection was lost (or whose answer did not come) is
  // sent once more on another: the verdicts are kept rather than their
  // replays done again. Each statement holds only while its worker holds
  // the lease, so the second sending stores nothing twice; a verdict it
  // finds already stored by its own worker was stored by the first one.
  std::vector<bool> FinishEach(const std::vector<Finished>& verdicts) override {
    for (const Finished& f : verdicts) CheckWorker(f.worker);
    std::vector<std::vector<Param>> params;
    for (const Finished& f : verdicts) params.push_back(VerdictParams(f.id, f.worker, f.verdict));
    std::vector<Result> results;
    bool sent_again = false;
    for (int sendings = 1;; ++sendings) {
      try {
        results = Pipelined(MELDRA_FINISH, params);
        break;
      } catch (const UniqueViolation&) {
        if (sendings >= kSameGameSendings) throw;
      } catch (const ConnectionLost&) {
        if (sent_again) throw;
        sent_again = true;
      }
    }
    std::vector<bool> stored;
    for (std::size_t i = 0; i < results.size(); ++i) {
      bool changed = Changed(results[i].get());
      if (!changed && sent_again) {
        Result r = Query("SELECT " MELDRA_BOARD_COLUMNS " FROM runs "
                         "WHERE id = $1 AND verified_by = $2 AND status <> 'queued'",
                         {Text(verdicts[i].id), Text(verdicts[i].worker)}, Again::kYes);
        changed = Changed(r.get());
      }
      stored.push_back(changed);
    }
    return stored;
  }

  std::vector<Claimed> AllRuns() override {
    Result r = Query("SELECT id, body, session, session_started, submitted FROM runs "
                     "ORDER BY submitted, seq",
                     {}, Again::kYes, kAllRunsStatementMs, Results::kBinary);
    std::vector<Claimed> runs;
    for (int i = 0; i < PQntuples(r.get()); ++i) runs.push_back(ReadClaimed(r.get(), i));
    return runs;
  }

  void Reverified(const std::string& id, const Verdict& v) override {
    Result r = SameGameQuery("UPDATE runs SET status = $3, list = $4, reason_kind = $5, reason = $6, "
                             "version = $7, score = $8, level = $9, game_ms = $10, verified_by = $2, "
                             "verified_at = " MELDRA_DB_NOW ", lease_owner = NULL, lease_until = NULL, "
                             "board_xid = pg_current_xact_id(), " MELDRA_SAME_GAME " WHERE id = $1 "
                             "RETURNING " MELDRA_BOARD_COLUMNS,
                             VerdictParams(id, "reverify", v), Again::kYes);
    if (!Changed(r.get())) throw StoreError("no run " + id);
  }

  void Ping() override { Query("SELECT 1 FROM runs LIMIT 1", {}, Again::kYes); }

  Counts Count() override {
    Counts counts;
    for (const auto& [status, name] : Names<RunStatus>::table) counts.by_status[status] = 0;
    Result r = Query("SELECT CASE WHEN same_as <> '' THEN 'duplicate' ELSE status END, reason_kind, "
                     "count(*) FROM runs GROUP BY 1, 2",
                     {}, Again::kYes);
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      const std::string status = Field(r.get(), i, 0);
      const long long n = FieldInt(r.get(), i, 2);
      if (status == "duplicate") {
        counts.duplicates += n;
        continue;
      }
      const RunStatus known = StatusFromDb(status);
      counts.by_status[known] += n;
      if (known == RunStatus::kRejected)
        counts.rejected_by_reason[ReasonKindFromDb(Field(r.get(), i, 1))] += n;
    }
    counts.queue_depth = counts.by_status[RunStatus::kQueued];
    return counts;
  }

  // A session row written and rolled back, in one round trip (sent again
  // once on a new connection when the server went away under the first).
  void CheckWritable() override {
    Connection c(pool_);
    for (int attempt = 0;; ++attempt) {
      Result r(PQexec(c.get(),
                      "BEGIN; INSERT INTO sessions (id, created) VALUES ('', 0) "
                      "ON CONFLICT (id) DO NOTHING; ROLLBACK"));
      if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) return;
      std::string message = Trim(r ? PQresultErrorMessage(r.get()) : nullptr);
      if (message.empty()) message = Message(PQerrorMessage(c.get()));
      if (PQstatus(c.get()) == CONNECTION_BAD && attempt == 0) {
        PQreset(c.get());
        c.prepared().clear();
        if (PQstatus(c.get()) == CONNECTION_OK) continue;
      }
      if (PQstatus(c.get()) != CONNECTION_BAD && IsUnwritable(r.get())) {
        Result rollback(PQexec(c.get(), "ROLLBACK"));
        throw StoreUnwritable(message);
      }
      throw StoreError(message);
    }
  }

  bool SetHidden(const std::string& id, bool hidden) override {
    Result r = Query("UPDATE runs SET hidden = $2, board_xid = pg_current_xact_id() WHERE id = $1 "
                     "RETURNING " MELDRA_BOARD_COLUMNS,
                     {Text(id), Text(hidden ? "t" : "f")}, Again::kYes);
    return Changed(r.get());
  }

  // The cursor is the statement's snapshot ("xmin:xmax:xip,..."): every
  // transaction it names as running, or that began after it, may have
  // committed since, and only those. The snapshot is the one the rows are
  // read in, so no change falls between two calls, however late a
  // transaction commits after it took its id. Two scans of board_xid's
  // index, one for each kind: written as one condition with OR, the
  // planner read the whole table (0.6 s at a million runs, every second).
  BoardChanges BoardChangesSince(const std::string& cursor) override {
    BoardChanges changes;
    if (cursor.empty()) {
      Result r = Query("SELECT pg_current_snapshot()::text", {}, Again::kYes);
      changes.cursor = Field(r.get(), 0, 0);
      changes.reload = true;
      return changes;
    }
    Result r = Query("WITH changed AS (SELECT " MELDRA_BOARD_COLUMNS " FROM runs "
                     "WHERE runs.board_xid >= pg_snapshot_xmax($1::pg_snapshot) UNION ALL "
                     "SELECT " MELDRA_BOARD_COLUMNS " FROM runs "
                     "WHERE runs.board_xid IN (SELECT pg_snapshot_xip($1::pg_snapshot))) "
                     "SELECT s.snapshot, changed.* FROM "
                     "(SELECT pg_current_snapshot()::text AS snapshot) s LEFT JOIN changed ON true",
                     {Text(cursor)}, Again::kYes);
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      if (i == 0) changes.cursor = Field(r.get(), 0, 0);
      if (!PQgetisnull(r.get(), i, 1)) changes.rows.push_back(ReadBoardRow(r.get(), i, 1));
    }
    return changes;
  }

  void Backup(const std::string& path) override;

  // A sliding minute, estimated from two counts a key (this minute's, and
  // the last one's for the part of it still inside the last 60 s, rounded
  // up: at the turn of a minute nothing more gets through), so that
  // the table holds two rows an address and one statement decides: the
  // count goes up only while under the limit, under the row's lock, so
  // that processes counting at once never let more through between them.
  std::optional<int> TakeRate(const std::string& kind, const std::string& key,
                              int per_minute) override {
    if (per_minute <= 0) return 0;
    Result r = Query("WITH w AS (SELECT ms / 60000 AS minute, ms % 60000 AS past "
                     "FROM (SELECT " MELDRA_DB_NOW " AS ms) t), "
                     "p AS (SELECT (coalesce((SELECT r.n FROM rate_counts r, w WHERE r.kind = $1 "
                     "AND r.key = $2 AND r.minute = w.minute - 1), 0)::bigint * (60000 - w.past) + 59999) / 60000 "
                     "AS carried FROM w), "
                     "up AS (INSERT INTO rate_counts AS r (kind, key, minute, n) "
                     "SELECT $1, $2, w.minute, 1 FROM w, p WHERE p.carried < $3 "
                     "ON CONFLICT (kind, key, minute) DO UPDATE SET n = r.n + 1 "
                     "WHERE r.n + (SELECT carried FROM p) < $3 RETURNING r.n) "
                     "SELECT (SELECT count(*) FROM up), (SELECT past FROM w), (SELECT minute FROM w)",
                     {Text(kind), Text(key), Int(per_minute)}, Again::kNo);
    const Millis past = FieldInt(r.get(), 0, 1);
    const Millis minute = FieldInt(r.get(), 0, 2);
    // Now and then the minutes gone are forgotten, by whichever process
    // comes to it first.
    if (Millis last = rate_forgotten_.load(); minute > last && rate_forgotten_.compare_exchange_strong(last, minute))
      Query("DELETE FROM rate_counts WHERE minute < $1", {Int(minute - 1)}, Again::kYes);
    if (FieldInt(r.get(), 0, 0) == 1) return 0;
    return static_cast<int>(std::max<Millis>(1, (60000 - past + 999) / 1000));
  }

 private:
  // The row a changing statement returned (false: it changed none), handed
  // to the board's hook.
  bool Changed(const PGresult* r) const {
    if (PQntuples(r) == 0) return false;
    BoardChanged(ReadBoardRow(r, 0));
    return true;
  }

  static std::vector<Param> VerdictParams(const std::string& id, const std::string& worker,
                                          const Verdict& v) {
    return {Text(id),
            Text(worker),
            Text(Name(v.status())),
            Text(Name(v.list())),
            Text(Name(v.reason_kind())),
            Text(v.reason()),
            Text(v.game().version),
            Int(v.game().score),
            Int(v.game().level),
            Int(v.game().game_ms),
            Text(v.final_state())};
  }

  // A verdict's statement (MELDRA_SAME_GAME): of two verdicts of one game
  // stored at once by two workers, both may find no run holding its place;
  // the unique index lets one of them in and refuses the other, which,
  // sent again, finds the first (kSameGameSendings).
  Result SameGameQuery(const std::string& sql, const std::vector<Param>& params, Again again) {
    for (int sendings = 1;; ++sendings) {
      try {
        return Query(sql, params, again);
      } catch (const UniqueViolation&) {
        if (sendings >= kSameGameSendings) throw;
      }
    }
  }

  // One statement with its deadline (`statement_ms` at the server, a
  // second more for its answer to come).
  Result Query(const std::string& sql, const std::vector<Param>& params, Again again,
               Millis statement_ms = kStatementMs, Results results = Results::kText) {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const Param& p : params) {
      values.push_back(p.value.c_str());
      lengths.push_back(static_cast<int>(p.value.size()));
      formats.push_back(p.binary ? 1 : 0);
    }
    Connection c(pool_);
    for (int attempt = 0;; ++attempt) {
      Result r;
      Sent sent = Sent::kAnswered;
      if (statement_ms != kStatementMs) {
        Result set;
        sent = Exec(c.get(), "SET statement_timeout = " + std::to_string(statement_ms), 0, nullptr,
                    nullptr, nullptr, kAnswerMs, set);
        // Closed after this statement, so that its next user has the usual deadline.
        if (sent == Sent::kAnswered && PQresultStatus(set.get()) == PGRES_COMMAND_OK) c.Break();
      }
      if (sent == Sent::kAnswered)
        sent = Exec(c.get(), sql, static_cast<int>(params.size()), values.data(), lengths.data(),
                    formats.data(), statement_ms + (kAnswerMs - kStatementMs), r, results, &c.prepared());
      if (sent == Sent::kTimedOut) {
        // Whether the server ever got it is unknown: the connection is
        // dropped, and the caller hears of it at once rather than after
        // a second wait.
        c.Break();
        throw StoreError("the database did not answer within " +
                         std::to_string((statement_ms + kAnswerMs - kStatementMs) / 1000) +
                         " s: it is slow or cut off");
      }
      ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
      if (sent == Sent::kAnswered && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)) return r;
      std::string message = Trim(r ? PQresultErrorMessage(r.get()) : nullptr);
      if (message.empty()) message = Message(PQerrorMessage(c.get()));
      if (PQstatus(c.get()) != CONNECTION_BAD) {
        const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
        if (state && std::strcmp(state, "23505") == 0) throw UniqueViolation(message);
        if (state && std::string(state) == "57014")  // query_canceled: statement_timeout
          throw StoreError("the database did not carry out the statement within " +
                           std::to_string(statement_ms / 1000) + " s (" + message + ")");
        if (IsUnwritable(r.get())) throw StoreUnwritable(message);
        throw StoreError(message);
      }
      // The server went away (restarted, or the connection was cut): the
      // same connection is opened again, here for this statement and
      // otherwise for the next one.
      PQreset(c.get());
      c.prepared().clear();  // a new session: none of them is there
      if (PQstatus(c.get()) != CONNECTION_OK)
        throw StoreError("lost the connection to the database (" + message + "), and cannot connect again: " +
                         Message(PQerrorMessage(c.get())));
      PQsetnonblocking(c.get(), 1);
      if (again == Again::kNo || attempt > 0)
        throw StoreError("lost the connection to the database: " + message);
    }
  }

  // `sql` once for each of `params`, between BEGIN and COMMIT, all sent at
  // once (libpq's pipeline mode) and answered within one deadline: each
  // statement's result. Not sent again after a lost connection: the
  // caller hears of it (ConnectionLost).
  std::vector<Result> Pipelined(const std::string& sql, const std::vector<std::vector<Param>>& params) {
    std::vector<Result> results;
    if (params.empty()) return results;
    Connection c(pool_);
    PGconn* conn = c.get();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
    auto lost = [&](const std::string& what) {
      c.Break();
      return ConnectionLost(what + ": " + Message(PQerrorMessage(conn)));
    };
    auto timed_out = [&] {
      c.Break();
      return ConnectionLost("the database did not answer within " + std::to_string(kAnswerMs / 1000) +
                        " s: it is slow or cut off");
    };
    Result prepared;
    const std::string* name = nullptr;
    const Sent sent = Prepare(conn, sql, static_cast<int>(params.front().size()), c.prepared(), until,
                              prepared, name);
    if (sent == Sent::kTimedOut) throw timed_out();
    if (!name) {
      if (sent == Sent::kAnswered && prepared) throw StoreError(Trim(PQresultErrorMessage(prepared.get())));
      throw lost("lost the connection to the database");
    }
    if (!PQenterPipelineMode(conn)) throw lost("the database's pipeline");
    bool queued = PQsendQueryParams(conn, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    for (const std::vector<Param>& p : params) {
      std::vector<const char*> values;
      std::vector<int> lengths, formats;
      for (const Param& one : p) {
        values.push_back(one.value.c_str());
        lengths.push_back(static_cast<int>(one.value.size()));
        formats.push_back(one.binary ? 1 : 0);
      }
      queued = queued && PQsendQueryPrepared(conn, name->c_str(), static_cast<int>(p.size()), values.data(),
                                             lengths.data(), formats.data(), 0) == 1;
    }
    queued = queued && PQsendQueryParams(conn, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    queued = queued && PQpipelineSync(conn) == 1;
    if (!queued) throw lost("sending to the database");
    for (;;) {
      const int flushed = PQflush(conn);
      if (flushed == 0) break;
      if (flushed < 0) throw lost("sending to the database");
      if (!WaitSocket(conn, true, until)) throw timed_out();
      if (!PQconsumeInput(conn)) throw lost("lost the connection to the database");
    }
    // Each statement's results end with a null one; the sync's closes all.
    auto next = [&]() -> PGresult* {
      while (PQisBusy(conn)) {
        if (!WaitSocket(conn, false, until)) throw timed_out();
        if (!PQconsumeInput(conn)) throw lost("lost the connection to the database");
      }
      return PQgetResult(conn);
    };
    Result error;
    const std::size_t statements = params.size() + 2;
    for (std::size_t i = 0; i < statements; ++i) {
      Result last;
      while (PGresult* r = next()) last.reset(r);
      if (!last) throw lost("lost the connection to the database");
      if (PQresultStatus(last.get()) == PGRES_FATAL_ERROR && !error) error = std::move(last);
      else if (i > 0 && i + 1 < statements) results.push_back(std::move(last));
    }
    Result sync(next());
    if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) throw lost("the database's pipeline");
    if (!PQexitPipelineMode(conn)) throw lost("the database's pipeline");
    if (error) {
      // The transaction failed as a whole: the connection is closed rather
      // than rolled back here.
      c.Break();
      const std::string message = Trim(PQresultErrorMessage(error.get()));
      const char* state = PQresultErrorField(error.get(), PG_DIAG_SQLSTATE);
      if (state && std::strcmp(state, "23505") == 0) throw UniqueViolation(message);
      if (IsUnwritable(error.get())) throw StoreUnwritable(message);
      throw StoreError(message);
    }
    return results;
  }

  Pool pool_;
  std::atomic<Millis> rate_forgotten_{0};
};

// pg_dump with the store's own address, started without a shell. The
// password, if the address has one, goes to it in its environment rather
// than on its command line, where every user of the machine could read it.
void PostgresStore::Backup(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) throw StoreError(path + " exists already: a backup goes into a new file");

  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(pool_.address().c_str(), &error);
  if (!options) {
    std::string message = Message(error);
    PQfreemem(error);
    throw StoreError("the database's address: " + message);
  }
  std::string conninfo, password;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (!o->val || !*o->val) continue;
    if (std::strcmp(o->keyword, "password") == 0) {
      password = o->val;
      continue;
    }
    std::string value;
    for (const char* p = o->val; *p; ++p) {
      if (*p == '\\' || *p == '\'') value += '\\';
      value += *p;
    }
    conninfo += std::string(o->keyword) + "='" + value + "' ";
  }
  PQconninfoFree(options);

  std::vector<std::string> args = {"pg_dump", "--format=plain", "--no-password", "--file=" + path,
                                   "--dbname=" + conninfo};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "PGPASSWORD=", 11) != 0) env.push_back(*e);
  if (!password.empty()) env.push_back("PGPASSWORD=" + password);
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw StoreError(std::string("pg_dump: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = 0;
  // From the PATH, or where Debian's server package puts it.
  int rc = posix_spawnp(&pid, "pg_dump", &actions, nullptr, argv.data(), envp.data());
  if (rc == ENOENT)
    rc = posix_spawn(&pid, "/usr/lib/postgresql/15/bin/pg_dump", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(err_pipe[0]);
    throw StoreError(std::string("cannot start pg_dump: ") + std::strerror(rc));
  }
  std::string errors;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(err_pipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (errors.size() < 8192) errors.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  ::unlink(path.c_str());
  std::string why = WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                      : "signal " + std::to_string(WTERMSIG(status));
  throw StoreError("pg_dump failed (" + why + "): " + Trim(errors.c_str()));
}

}  // namespace

std::unique_ptr<Store> OpenPostgresStore(const std::string& address) {
  return std::make_unique<PostgresStore>(address);
}

}  // namespace scores
