// The score service's storage: every case against SQLite in a file of its
// own and against a PostgreSQL 15 that CTest starts (tests/server/postgres.sh,
// its address in MELDRA_TEST_POSTGRES), each case in a database of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "server/board_cache.h"
#include "server/store.h"

namespace scores {
// Failures name the values as the database does.
void PrintTo(RunStatus v, std::ostream* os) { *os << Name(v); }
void PrintTo(RunList v, std::ostream* os) { *os << '"' << Name(v) << '"'; }
void PrintTo(ReasonKind v, std::ostream* os) { *os << '"' << Name(v) << '"'; }

namespace {

namespace fs = std::filesystem;

enum class Kind { kSqlite, kPostgres };

std::string KindName(const testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::kSqlite ? "SQLite" : "PostgreSQL";
}
void PrintTo(Kind kind, std::ostream* out) { *out << (kind == Kind::kSqlite ? "SQLite" : "PostgreSQL"); }

// A SHA-256 as the service makes them; the store does not hash the body
// itself, so any 64 hex digits do. The number is in the id's part.
std::string Sha(int n) {
  char head[33];
  std::snprintf(head, sizeof head, "%032x", n);
  return std::string(head) + std::string(32, 'e');
}

NewRun MakeRun(int n, const std::string& name = "Ada", Millis submitted = 0) {
  NewRun run;
  run.sha256 = Sha(n);
  run.body = "version 1.8\nwait 100 # run " + std::to_string(n) + "\n";
  run.name = name;
  run.submitted = submitted ? submitted : 1'000'000 + n;
  run.address = "127.0.0.1";
  return run;
}

Verdict Verified(int score, Millis game_ms, VerifiedList list = VerifiedList::kAll,
                 const std::string& version = "1.8") {
  return Verdict::Verified(list, "", Game{version, score, score / 100, game_ms});
}

// The verified `v` with the SHA-256 of the replay's final state `state`.
Verdict SameState(const Verdict& v, const std::string& state) {
  EXPECT_EQ(v.status(), RunStatus::kVerified);
  return Verdict::Verified(v.list() == RunList::kLive ? VerifiedList::kLive : VerifiedList::kAll,
                           std::string(64, state[0]), v.game());
}

Verdict Rejected(RejectionKind kind, const std::string& reason, Game game = {"1.8"}) {
  return Verdict::Rejected(kind, reason, std::move(game));
}

std::vector<std::string> Names(const std::vector<BoardEntry>& board) {
  std::vector<std::string> names;
  for (const BoardEntry& e : board) names.push_back(e.name);
  return names;
}

// The PostgreSQL cluster's maintenance connection: databases for the cases.
class Admin {
 public:
  explicit Admin(const std::string& address) : conn_(PQconnectdb(address.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK)
      throw std::runtime_error("cannot reach the test's PostgreSQL at " + address + ": " +
                               PQerrorMessage(conn_));
  }
  ~Admin() { PQfinish(conn_); }
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  // A database's name cannot be a parameter; it is quoted as a name.
  void Exec(const std::string& before, const std::string& database, const std::string& after = "") {
    char* quoted = PQescapeIdentifier(conn_, database.c_str(), database.size());
    std::string sql = before + quoted + after;
    PQfreemem(quoted);
    Check(PQexec(conn_, sql.c_str()), sql);
  }
  // The one value a query answers.
  std::string Value(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    std::string value = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return value;
  }
  // A connection of its own to `database`, for holding a lock there.
  static PGconn* Open(const std::string& address) {
    PGconn* c = PQconnectdb(address.c_str());
    if (PQstatus(c) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c));
    return c;
  }
  // Cuts every connection to the database, and waits until they are gone.
  void CutConnections(const std::string& database) {
    const char* values[] = {database.c_str()};
    Check(PQexecParams(conn_,
                       "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                       "WHERE datname = $1 AND pid <> pg_backend_pid()",
                       1, nullptr, values, nullptr, nullptr, 0),
          "pg_terminate_backend");
    for (int i = 0; i < 1000; ++i) {
      PGresult* r = PQexecParams(conn_, "SELECT count(*) FROM pg_stat_activity WHERE datname = $1", 1,
                                 nullptr, values, nullptr, nullptr, 0);
      bool gone = PQresultStatus(r) == PGRES_TUPLES_OK && std::string(PQgetvalue(r, 0, 0)) == "0";
      PQclear(r);
      if (gone) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the connections to " + database + " stayed");
  }

 private:
  void Check(PGresult* r, const std::string& what) {
    ExecStatusType status = PQresultStatus(r);
    std::string message = PQresultErrorMessage(r);
    PQclear(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
      throw std::runtime_error(what + ": " + message);
  }
  PGconn* conn_;
};

// The address of the same cluster with another database.
std::string WithDatabase(const std::string& address, const std::string& database) {
  std::size_t query = address.find('?');
  std::size_t slash = address.rfind('/', query);
  std::string tail = query == std::string::npos ? "" : address.substr(query);
  return address.substr(0, slash) + "/" + database + tail;
}

class StoreTest : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::kSqlite) {
      std::string pattern = (fs::temp_directory_path() / "meldra-store-XXXXXX").string();
      ASSERT_NE(mkdtemp(pattern.data()), nullptr);
      dir_ = pattern;
    } else {
      const char* base = std::getenv("MELDRA_TEST_POSTGRES");
      ASSERT_TRUE(base && *base)
          << "MELDRA_TEST_POSTGRES is not set: these cases need a PostgreSQL 15 "
             "(ctest starts one with tests/server/postgres.sh; by hand: "
             "bash tests/server/postgres.sh start DIR PORT, then "
             "MELDRA_TEST_POSTGRES=postgresql://meldra@127.0.0.1:PORT/meldra)";
      base_ = base;
      admin_ = std::make_unique<Admin>(base_);
    }
    where_ = FreshPlace("");
    store_ = OpenStore(where_);
  }

  void TearDown() override {
    store_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
    if (admin_)
      for (const std::string& db : databases_) admin_->Exec("DROP DATABASE IF EXISTS ", db, " WITH (FORCE)");
  }

  // A new, empty place for a store: a file name, or a new database.
  std::string FreshPlace(const std::string& suffix) {
    if (GetParam() == Kind::kSqlite) return dir_ + "/scores" + suffix + ".db";
    std::string db = "t_";
    for (char c : std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + suffix)
      db += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
    db = db.substr(0, 63);
    admin_->Exec("DROP DATABASE IF EXISTS ", db, " WITH (FORCE)");
    admin_->Exec("CREATE DATABASE ", db);
    databases_.push_back(db);
    return WithDatabase(base_, db);
  }

  // A run submitted and given a verdict straight away.
  std::string Judged(int n, const Verdict& v, const std::string& name, Millis submitted = 0) {
    auto [record, added] = store_->Submit(MakeRun(n, name, submitted));
    EXPECT_TRUE(added);
    store_->Reverified(record.id, v);
    return record.id;
  }

  // Statements on the store's database through a connection of their own,
  // as another version of the service writes there.
  void Sql(const std::string& sql) {
    if (GetParam() == Kind::kSqlite) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(where_.c_str(), &db), SQLITE_OK);
      sqlite3_busy_timeout(db, 10'000);
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
          << sql << ": " << sqlite3_errmsg(db);
      sqlite3_close(db);
    } else {
      PGconn* conn = PQconnectdb(where_.c_str());
      PGresult* r = PQexec(conn, sql.c_str());
      EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << sql << ": " << PQresultErrorMessage(r);
      PQclear(r);
      PQfinish(conn);
    }
  }

  std::string dir_, base_, where_;
  std::vector<std::string> databases_;
  std::unique_ptr<Admin> admin_;
  std::unique_ptr<Store> store_;
};

INSTANTIATE_TEST_SUITE_P(, StoreTest, testing::Values(Kind::kSqlite, Kind::kPostgres), KindName);

TEST_P(StoreTest, SessionsAreFoundUntilForgotten) {
  store_->AddSession("s-early", 1000, "10.0.0.1");
  store_->AddSession("s-late", 5000, "10.0.0.2");
  EXPECT_EQ(store_->SessionStarted("s-early"), 1000);
  EXPECT_EQ(store_->SessionStarted("s-late"), 5000);
  EXPECT_EQ(store_->SessionStarted("s-unknown"), std::nullopt);
  EXPECT_THROW(store_->AddSession("s-early", 2000, "10.0.0.3"), StoreError);
  EXPECT_EQ(store_->SessionStarted("s-early"), 1000) << "a second session of the same id changed the first";

  store_->ForgetSessions(5000);  // those opened before 5000
  EXPECT_EQ(store_->SessionStarted("s-early"), std::nullopt);
  EXPECT_EQ(store_->SessionStarted("s-late"), 5000);
  store_->ForgetSessions(5001);
  EXPECT_EQ(store_->SessionStarted("s-late"), std::nullopt);
}

TEST_P(StoreTest, SubmitStoresANewRunAndAnswersTheSameFileWithTheFirst) {
  NewRun run = MakeRun(1, "Ada", 42'000);
  run.session = "s1";
  run.session_started = 40'000;
  auto [first, added] = store_->Submit(run);
  EXPECT_TRUE(added);
  EXPECT_EQ(first.id, Sha(1).substr(0, 32));
  EXPECT_EQ(first.name, "Ada");
  EXPECT_EQ(first.status, RunStatus::kQueued);
  EXPECT_EQ(first.session, "s1");
  EXPECT_EQ(first.submitted, 42'000);
  EXPECT_EQ(first.claims, 0);
  EXPECT_FALSE(first.hidden);

  NewRun again = run;
  again.name = "Bob";
  again.submitted = 99'000;
  auto [second, added_again] = store_->Submit(again);
  EXPECT_FALSE(added_again);
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.name, "Ada");
  EXPECT_EQ(second.submitted, 42'000);
  EXPECT_EQ(store_->Count().by_status[RunStatus::kQueued], 1);
}

TEST_P(StoreTest, TheSameFileFromManyThreadsAtOnceIsOneRun) {
  // Four stores on one database, as four processes would have, two
  // threads each, all sending the same file at the same moment.
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < 4; ++i) stores.push_back(OpenStore(where_));
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::atomic<int> added{0}, failed{0};
  std::mutex mutex;
  std::set<std::string> names, ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      NewRun run = MakeRun(7, "thread" + std::to_string(t));
      start.arrive_and_wait();
      try {
        auto [record, is_new] = stores[t % 4]->Submit(run);
        if (is_new) ++added;
        std::lock_guard lock(mutex);
        names.insert(record.name);
        ids.insert(record.id);
      } catch (const StoreError& e) {
        ++failed;
        ADD_FAILURE() << e.what();
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(added, 1);
  EXPECT_EQ(names.size(), 1u) << "every sender gets the first one's record";
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(store_->Count().by_status[RunStatus::kQueued], 1);
}

TEST_P(StoreTest, SubmissionsFromManyThreadsAtOnceAreEachAnsweredWithTheirOwnRecord) {
  // Sixteen threads of one store, each sending runs of its own as fast as
  // it is answered, and now and then one file that all of them send: the
  // submissions committed together (SQLite's group commit) are each
  // answered for their own run, and the shared one is new once.
  constexpr int kThreads = 16, kEach = 12;
  std::latch start(kThreads);
  std::atomic<int> shared_new{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        const int n = 1000 + t * kEach + i;
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        try {
          auto [record, is_new] = store_->Submit(MakeRun(n, name));
          if (!is_new || record.id != RunId(Sha(n)) || record.name != name || record.status != RunStatus::kQueued)
            ++wrong;
          if (i % 4 == 0) {
            auto [first, first_new] = store_->Submit(MakeRun(7, "shared"));
            if (first_new) ++shared_new;
            if (first.id != RunId(Sha(7)) || first.name != "shared") ++wrong;
          }
        } catch (const StoreError& e) {
          ++wrong;
          ADD_FAILURE() << e.what();
        }
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(shared_new, 1);
  EXPECT_EQ(store_->Count().by_status[RunStatus::kQueued], kThreads * kEach + 1);
}

TEST_P(StoreTest, RunAndFileComeBackAsTheyCame) {
  std::string printable = "\t\n";
  for (int c = 0x20; c <= 0x7e; ++c) printable += static_cast<char>(c);
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  struct Case {
    std::string name, body;
  };
  const std::vector<Case> cases = {
      {"<img src=x id=n>", printable},
      {"Jürgen", "version 1.8\r\nkeydown space\r\n"},
      {"O'Brien\"; --", every_byte + every_byte},
      {"\\x00 $1 ?1", "'); DROP TABLE runs; --"},
      {"🚀 Ünal ß", std::string(256 * 1024, 'w')},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    NewRun run = MakeRun(static_cast<int>(i) + 1, cases[i].name);
    run.body = cases[i].body;
    std::string id = store_->Submit(run).first.id;
    std::optional<RunRecord> record = store_->Run(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, cases[i].name);
    std::optional<std::string> file = store_->RunFile(id);
    ASSERT_TRUE(file);
    EXPECT_TRUE(*file == cases[i].body) << "the file came back with " << file->size() << " bytes, not "
                                        << cases[i].body.size();
  }
  // A worker's claim carries the same bytes, and the run's times.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::optional<Claimed> claimed = store_->Claim("w", 60'000);
    ASSERT_TRUE(claimed);
    EXPECT_TRUE(claimed->body == cases[i].body) << "the claim came with " << claimed->body.size()
                                                << " bytes, not " << cases[i].body.size();
    EXPECT_EQ(claimed->submitted, MakeRun(static_cast<int>(i) + 1).submitted);
  }
  EXPECT_EQ(store_->Run(std::string(32, '0')), std::nullopt);
  EXPECT_EQ(store_->RunFile(std::string(32, '0')), std::nullopt);
  EXPECT_EQ(store_->Run("' OR 1=1 --"), std::nullopt);
}

// A verdict no store could take cannot be made, so none reaches a store:
// none without a status (a queued one), none from a status alone, a
// verified one only on the live or the whole list, a rejected one on none
// and only with a kind of reason (`RejectionKind(ReasonKind::kNone)` does
// not compile; a kind read as text may be none, and is then no kind).
static_assert(!std::is_default_constructible_v<Verdict>);
static_assert(!std::is_constructible_v<Verdict, RunStatus>);
static_assert(!std::is_constructible_v<VerifiedList, RunList>);
static_assert(!std::is_default_constructible_v<RejectionKind>);
static_assert(!RejectionKind::Of(Name(ReasonKind::kNone)) && !RejectionKind::Of("overheated"));
static_assert(RejectionKind::Of("too_fast")->kind() == ReasonKind::kTooFast);

TEST_P(StoreTest, BadInputIsRefusedWithAMessage) {
  NewRun short_sha = MakeRun(1);
  short_sha.sha256 = "abc";
  NewRun upper_sha = MakeRun(2);
  upper_sha.sha256 = std::string(64, 'A');
  NewRun no_name = MakeRun(3, "");
  for (const NewRun& run : {short_sha, upper_sha, no_name}) {
    SCOPED_TRACE(run.sha256 + " " + run.name);
    EXPECT_THROW(store_->Submit(run), StoreError);
  }
  EXPECT_EQ(store_->Count().by_status[RunStatus::kQueued], 0);

  std::string id = store_->Submit(MakeRun(4)).first.id;
  ASSERT_TRUE(store_->Claim("w", 60'000));
  EXPECT_EQ(store_->Run(id)->status, RunStatus::kQueued);
  EXPECT_THROW(store_->Claim("", 1000), StoreError);
  EXPECT_THROW(store_->Claim("w", -1), StoreError);
  EXPECT_THROW(store_->Renew(id, "w", 1LL << 62), StoreError);
  EXPECT_THROW(store_->Reverified(std::string(32, '0'), Verified(1, 1)), StoreError);
  EXPECT_THROW(store_->AddSession("", 1, "x"), StoreError);
  try {
    store_->Submit(short_sha);
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("SHA-256"), std::string::npos) << e.what();
  }
}

TEST_P(StoreTest, BoardRanksByScoreThenGameTimeThenSubmission) {
  struct Entry {
    const char* name;
    int score;
    Millis game_ms, submitted;
  };
  // In the order of submission; "b" and "f" are equal in all three, and
  // "b" came first.
  const Entry entries[] = {
      {"d", 500, 9000, 100}, {"a", 900, 5000, 300}, {"c", 500, 7000, 200},
      {"b", 500, 7000, 150}, {"e", 100, 1000, 50},  {"f", 500, 7000, 150},
  };
  int n = 0;
  for (const Entry& e : entries) Judged(++n, Verified(e.score, e.game_ms, VerifiedList::kLive), e.name, e.submitted);
  // The live list and all runs: the same runs, the same order.
  EXPECT_EQ(Names(store_->Board(true, "1.8", 10)), (std::vector<std::string>{"a", "b", "f", "c", "d", "e"}));
  std::vector<BoardEntry> board = store_->Board(false, "1.8", 10);
  EXPECT_EQ(Names(board), (std::vector<std::string>{"a", "b", "f", "c", "d", "e"}));
  for (std::size_t i = 0; i < board.size(); ++i) EXPECT_EQ(board[i].rank, static_cast<int>(i) + 1);
  ASSERT_FALSE(board.empty());
  EXPECT_EQ(board[0].id, Sha(2).substr(0, 32));
  EXPECT_EQ(board[0].score, 900);
  EXPECT_EQ(board[0].level, 9);
  EXPECT_EQ(board[0].game_ms, 5000);
  EXPECT_EQ(board[0].submitted, 300);
  EXPECT_EQ(board[0].list, RunList::kLive);

  EXPECT_EQ(Names(store_->Board(false, "1.8", 3)), (std::vector<std::string>{"a", "b", "f"}));
  EXPECT_TRUE(store_->Board(false, "1.8", 0).empty());
  EXPECT_TRUE(store_->Board(false, "1.8", -5).empty());
}

TEST_P(StoreTest, BoardHoldsVerifiedShownRunsOfItsListAndVersion) {
  Judged(1, Verified(300, 1000, VerifiedList::kLive), "live-1.8");
  Judged(2, Verified(400, 1000, VerifiedList::kAll), "all-1.8");
  std::string hidden = Judged(3, Verified(500, 1000, VerifiedList::kLive), "hidden-1.8");
  ASSERT_TRUE(store_->SetHidden(hidden, true));
  Judged(4, Verified(900, 1000, VerifiedList::kLive, "1.7"), "live-1.7");
  Judged(5, Rejected(ReasonKind::kFinalState, "Der Endstand stimmt nicht"), "rejected");
  store_->Submit(MakeRun(6, "queued"));

  struct Case {
    bool live_only;
    std::string version;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {true, "1.8", {"live-1.8"}},
      {false, "1.8", {"all-1.8", "live-1.8"}},
      {true, "1.7", {"live-1.7"}},
      {false, "1.7", {"live-1.7"}},
      {false, "1.9", {}},
      {false, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.live_only ? "live " : "all ") + c.version);
    EXPECT_EQ(Names(store_->Board(c.live_only, c.version, 10)), c.names);
  }
  std::vector<BoardEntry> all = store_->Board(false, "1.8", 10);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].list, RunList::kLive);

  ASSERT_TRUE(store_->SetHidden(hidden, false));
  EXPECT_EQ(Names(store_->Board(true, "1.8", 10)), (std::vector<std::string>{"hidden-1.8", "live-1.8"}));
  EXPECT_FALSE(store_->SetHidden(std::string(32, '0'), true));
  ASSERT_TRUE(store_->SetHidden(hidden, true));
  EXPECT_TRUE(store_->Run(hidden)->hidden);
}

TEST_P(StoreTest, QueueGivesTheOldestRunFirst) {
  // Each of another address, submitted at 300, 100, 300 and 100 (as
  // processes whose clocks differ a little would have it): of two at the
  // same time the one that came in first goes first; one verified already
  // is not queued. (One address's runs go in the order they came in.)
  const std::tuple<int, const char*, Millis> sent[] = {
      {1, "third", 300}, {2, "first", 100}, {3, "fourth", 300}, {4, "second", 100}, {5, "done", 50}};
  for (const auto& [n, name, submitted] : sent) {
    NewRun run = MakeRun(n, name, submitted);
    run.address = "10.0.0." + std::to_string(n);
    store_->Submit(run);
  }
  std::string done = Sha(5).substr(0, 32);
  store_->Reverified(done, Verified(10, 10));

  std::vector<std::string> order;
  for (int i = 0; i < 10; ++i) {  // a queue that never ends would stop here
    std::optional<Claimed> c = store_->Claim("w", 60'000);
    if (!c) break;
    order.push_back(store_->Run(c->id)->name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third", "fourth"}));
}

TEST_P(StoreTest, QueueTakesTheAddressesInTurn) {
  // One address sent five runs before two others sent theirs: the first
  // run of each comes first (the oldest first), then the second of each,
  // and so on. The runs are held, not finished, and count for their
  // address's turns all the same.
  struct Sent {
    int n;
    const char* address;
    Millis submitted;
  } sent[] = {
      {1, "10.0.0.1", 100}, {2, "10.0.0.1", 101}, {3, "10.0.0.1", 102}, {4, "10.0.0.1", 103},
      {5, "10.0.0.1", 104}, {6, "10.0.0.2", 200}, {7, "10.0.0.2", 201}, {8, "10.0.0.3", 300},
  };
  for (const Sent& r : sent) {
    NewRun run = MakeRun(r.n, "r" + std::to_string(r.n), r.submitted);
    run.address = r.address;
    store_->Submit(run);
  }
  EXPECT_EQ(store_->QueuedFrom("10.0.0.1"), 5);
  EXPECT_EQ(store_->QueuedFrom("10.0.0.2"), 2);
  EXPECT_EQ(store_->QueuedFrom("10.0.0.9"), 0);
  std::vector<std::string> order;
  for (int i = 0; i < 20; ++i) {  // a queue that never ends would stop here
    std::optional<Claimed> c = store_->Claim("w", 60'000);
    if (!c) break;
    order.push_back(store_->Run(c->id)->name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "r6", "r8", "r2", "r7", "r3", "r4", "r5"}));

  // Once judged, a run no longer waits: it leaves its address's count, and
  // the address's next run takes the first turn.
  store_->Reverified(Sha(1).substr(0, 32), Verified(10, 10));
  EXPECT_EQ(store_->QueuedFrom("10.0.0.1"), 4);
}

TEST_P(StoreTest, ABacklogDelaysAnotherAddressByARunAtMost) {
  // Two workers verify as runs arrive: one address keeps twenty in the
  // queue; a run of another address is taken within the next two claims.
  for (int n = 1; n <= 20; ++n) {
    NewRun run = MakeRun(n, "busy", 100 + n);
    run.address = "10.0.0.1";
    store_->Submit(run);
  }
  std::vector<std::optional<Claimed>> held = {store_->Claim("a", 60'000), store_->Claim("b", 60'000)};
  NewRun other = MakeRun(99, "other", 1000);
  other.address = "10.0.0.2";
  store_->Submit(other);
  ASSERT_TRUE(held[0] && held[1]);
  ASSERT_TRUE(store_->Finish(held[0]->id, "a", Verified(1, 1)));
  std::optional<Claimed> next = store_->Claim("a", 60'000);
  ASSERT_TRUE(next);
  EXPECT_EQ(store_->Run(next->id)->name, "other");
}

TEST_P(StoreTest, OneVerifierTakesEveryOtherAddressBeforeABacklogsNextRun) {
  // One verifier, one run at a time: an address has ten queued, and while
  // they are verified one other address after another sends a run. The
  // backlog's first run is as old as any, and goes first; then every
  // newcomer goes before the backlog's second, though the backlog's runs
  // are older (its first, verified, still counts: it had its turn). Once
  // no other address waits, the backlog has the verifier to itself.
  for (int n = 1; n <= 10; ++n) {
    NewRun run = MakeRun(n, "busy", 100 + n);
    run.address = "10.0.0.1";
    store_->Submit(run);
  }
  std::string order;
  auto take = [&] {
    std::optional<Claimed> c = store_->Claim("w", 60'000);
    if (!c) return false;
    order += store_->Run(c->id)->name == "busy" ? 'B' : 'o';
    return store_->Finish(c->id, "w", Verified(1, 1));
  };
  for (int round = 0; round < 6; ++round) {
    NewRun other = MakeRun(100 + round, "other", 1000 + round);
    other.address = "10.0.1." + std::to_string(round);
    store_->Submit(other);
    ASSERT_TRUE(take()) << order;
  }
  for (int i = 0; i < 20 && take();) ++i;  // a queue that never ends would stop here
  EXPECT_EQ(order, "Boooooo" + std::string(9, 'B'));
}

TEST_P(StoreTest, ClaimedRunCarriesWhatTheVerifierNeeds) {
  NewRun run = MakeRun(1, "Ada", 70'000);
  run.session = "s9";
  run.session_started = 65'000;
  store_->Submit(run);
  std::optional<Claimed> c = store_->Claim("w", 60'000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, RunId(run.sha256));
  EXPECT_EQ(c->body, run.body);
  EXPECT_EQ(c->session, "s9");
  EXPECT_EQ(c->session_started, 65'000);
  EXPECT_EQ(c->submitted, 70'000);
}

TEST_P(StoreTest, HeldLeaseIsNotClaimedTwice) {
  std::string id = store_->Submit(MakeRun(1)).first.id;
  ASSERT_TRUE(store_->Claim("worker-a", 60'000));
  EXPECT_EQ(store_->Claim("worker-b", 60'000), std::nullopt);
  EXPECT_EQ(store_->Claim("worker-a", 60'000), std::nullopt) << "the same worker took it twice";
  EXPECT_TRUE(store_->Renew(id, "worker-a", 60'000));
  EXPECT_FALSE(store_->Renew(id, "worker-b", 60'000));
  EXPECT_EQ(store_->Run(id)->claims, 1);
}

TEST_P(StoreTest, RunOutLeaseGoesToAnotherAndOnlyTheNewHolderFinishes) {
  std::string id = store_->Submit(MakeRun(1)).first.id;
  // A lease of no time has run out at once: worker-a as if it had died.
  ASSERT_TRUE(store_->Claim("worker-a", 0));
  std::optional<Claimed> again = store_->Claim("worker-b", 60'000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, id);
  EXPECT_EQ(store_->Run(id)->claims, 2);

  EXPECT_FALSE(store_->Renew(id, "worker-a", 60'000));
  EXPECT_FALSE(store_->Finish(id, "worker-a", Verified(999, 1)));
  RunRecord untouched = *store_->Run(id);
  EXPECT_EQ(untouched.status, RunStatus::kQueued);
  EXPECT_EQ(untouched.score, 0);
  EXPECT_EQ(untouched.verifications, 0);
  EXPECT_EQ(untouched.verified_by, "");

  EXPECT_TRUE(store_->Finish(id, "worker-b", Verified(700, 8000, VerifiedList::kLive)));
  RunRecord done = *store_->Run(id);
  EXPECT_EQ(done.status, RunStatus::kVerified);
  EXPECT_EQ(done.list, RunList::kLive);
  EXPECT_EQ(done.version, "1.8");
  EXPECT_EQ(done.score, 700);
  EXPECT_EQ(done.level, 7);
  EXPECT_EQ(done.game_ms, 8000);
  EXPECT_EQ(done.verifications, 1);
  EXPECT_EQ(done.verified_by, "worker-b");

  // Stored once: the holder's second verdict, and any later claim, find nothing.
  EXPECT_FALSE(store_->Finish(id, "worker-b", Verified(1, 1)));
  EXPECT_FALSE(store_->Renew(id, "worker-b", 60'000));
  EXPECT_EQ(store_->Claim("worker-c", 60'000), std::nullopt);
  EXPECT_EQ(store_->Run(id)->score, 700);
  EXPECT_EQ(store_->Run(id)->verifications, 1);
}

// Runs a stopping worker gives back are claimed at once by the next; a
// lease that went to another worker, and a run with its verdict, stay.
TEST_P(StoreTest, ReleasedRunsAreClaimedAtOnceAndOnlyTheirHoldersReleaseThem) {
  for (int n = 1; n <= 4; ++n) store_->Submit(MakeRun(n));
  const std::vector<Claimed> held = store_->ClaimEach({"a", "a", "b", "a"}, 60'000);
  ASSERT_EQ(held.size(), 4u);
  ASSERT_TRUE(store_->Finish(held[3].id, "a", Verified(100, 1000)));
  store_->Release({});
  // a gives back its first two, and tries b's and its own verified one.
  store_->Release({{held[0].id, "a"}, {held[1].id, "a"}, {held[2].id, "a"}, {held[3].id, "a"}});
  EXPECT_FALSE(store_->Finish(held[0].id, "a", Verified(1, 1))) << "a released run kept its lease";
  EXPECT_FALSE(store_->Renew(held[1].id, "a", 60'000));
  EXPECT_TRUE(store_->Renew(held[2].id, "b", 60'000)) << "another worker's lease was released";
  EXPECT_EQ(store_->Run(held[3].id)->status, RunStatus::kVerified);
  const std::vector<Claimed> next = store_->ClaimEach({"c", "c", "c"}, 60'000);
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].id, held[0].id);
  EXPECT_EQ(next[1].id, held[1].id);
  EXPECT_EQ(store_->Run(held[0].id)->claims, 2);
  EXPECT_TRUE(store_->Finish(held[1].id, "c", Verified(200, 1000)));
  EXPECT_THROW(store_->Release({{held[0].id, ""}}), StoreError);
}

// Several claims in one: the queue's order, a lease of its own for each
// worker named, and the held runs passed over by the next batch.
TEST_P(StoreTest, ABatchOfClaimsHoldsEachRunUnderItsWorkersOwnLease) {
  // Two addresses take turns: a1 a2 b1 a3 b2 is a1 b1 a2 b2 a3.
  const std::pair<int, const char*> sent[] = {{1, "a"}, {2, "a"}, {3, "b"}, {4, "a"}, {5, "b"}};
  for (const auto& [n, address] : sent) {
    NewRun run = MakeRun(n);
    run.address = address;
    store_->Submit(run);
  }
  EXPECT_TRUE(store_->ClaimEach({}, 60'000).empty());
  // Names a text array would have to escape, and one given twice.
  const std::vector<std::string> workers = {"w\"1,{x}", "w\\2", "w\"1,{x}"};
  std::vector<Claimed> first = store_->ClaimEach(workers, 60'000);
  ASSERT_EQ(first.size(), 3u);
  const int expected[] = {1, 3, 2};
  for (std::size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(first[i].id, RunId(Sha(expected[i])));
    EXPECT_EQ(first[i].worker, workers[i]);
    EXPECT_EQ(first[i].body, MakeRun(expected[i]).body);
    EXPECT_EQ(store_->Run(first[i].id)->claims, 1);
  }
  // Each lease is its worker's: only the holder renews and finishes it.
  EXPECT_FALSE(store_->Renew(first[1].id, workers[0], 60'000));
  EXPECT_TRUE(store_->Renew(first[1].id, workers[1], 60'000));
  EXPECT_FALSE(store_->Finish(first[0].id, workers[1], Verified(100, 1000)));
  EXPECT_TRUE(store_->Finish(first[0].id, workers[0], Verified(100, 1000)));
  // The next batch asks for more than is free and gets the rest, in turn:
  // b5, b's second, before a4, a's third.
  std::vector<Claimed> rest = store_->ClaimEach({"c", "c", "c", "c"}, 60'000);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].id, RunId(Sha(5)));
  EXPECT_EQ(rest[1].id, RunId(Sha(4)));
  EXPECT_TRUE(store_->ClaimEach({"d"}, 60'000).empty());
  // A lease of no time runs out at once, and the run goes to the next.
  ASSERT_TRUE(store_->Finish(rest[0].id, "c", Verified(100, 1000)));
  ASSERT_TRUE(store_->Finish(rest[1].id, "c", Verified(100, 1000)));
  store_->Submit(MakeRun(6));
  ASSERT_EQ(store_->ClaimEach({"e"}, 0).size(), 1u);
  std::vector<Claimed> taken = store_->ClaimEach({"f"}, 60'000);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].id, RunId(Sha(6)));
  EXPECT_EQ(store_->Run(taken[0].id)->claims, 2);
}

// Several verdicts in one: each stored as Finish stores it, a lost lease
// refused alone, a copy of a game placed earlier in the batch a duplicate
// of it, and the board told of what was stored.
TEST_P(StoreTest, ABatchOfVerdictsIsStoredAndALostLeaseInItRefusedAlone) {
  for (int n = 1; n <= 5; ++n) store_->Submit(MakeRun(n, "r" + std::to_string(n)));
  std::vector<Claimed> held = store_->ClaimEach({"w", "w", "w"}, 60'000);
  ASSERT_EQ(held.size(), 3u);
  // The fourth's lease runs out at once and goes to another worker.
  ASSERT_EQ(store_->ClaimEach({"w"}, 0).size(), 1u);
  std::vector<Claimed> other = store_->ClaimEach({"other"}, 60'000);
  ASSERT_EQ(other.size(), 1u);
  ASSERT_EQ(other[0].id, RunId(Sha(4)));
  std::vector<BoardRow> told;
  store_->OnBoardChange([&](const BoardRow& row) { told.push_back(row); });
  const std::vector<Finished> batch = {
      {held[0].id, "w", SameState(Verified(500, 9000, VerifiedList::kLive), "a")},
      {held[1].id, "w", SameState(Verified(500, 9000, VerifiedList::kLive), "a")},
      {other[0].id, "w", Verified(900, 1000)},
      {held[2].id, "w", Rejected(ReasonKind::kTooFast, "zu schnell")},
  };
  EXPECT_EQ(store_->FinishEach(batch), (std::vector<bool>{true, true, false, true}));
  store_->OnBoardChange({});
  EXPECT_TRUE(store_->FinishEach({}).empty());

  const RunRecord first = *store_->Run(held[0].id), copy = *store_->Run(held[1].id);
  EXPECT_EQ((std::pair{first.status, first.same_as}), (std::pair{RunStatus::kVerified, std::string()}));
  EXPECT_EQ((std::pair{copy.status, copy.same_as}), (std::pair{RunStatus::kVerified, first.id}));
  EXPECT_EQ(store_->Run(held[2].id)->status, RunStatus::kRejected);
  for (const Claimed& c : held) EXPECT_EQ(store_->Run(c.id)->verifications, 1) << c.id;
  const RunRecord refused = *store_->Run(other[0].id);
  EXPECT_EQ((std::pair{refused.status, refused.verifications}), (std::pair{RunStatus::kQueued, 0}));
  EXPECT_TRUE(store_->Finish(other[0].id, "other", Verified(900, 1000))) << "the holder's lease was kept";
  EXPECT_EQ(Names(store_->Board(false, "1.8", 10)), (std::vector<std::string>{"r4", "r1"}));
  // The board heard of the three stored, in their order, as they are now.
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[0].entry.id, held[0].id);
  EXPECT_EQ(told[1].same_as, held[0].id);
  EXPECT_EQ(told[2].status, RunStatus::kRejected);
}

TEST_P(StoreTest, RejectedRunKeepsItsReason) {
  std::string id = store_->Submit(MakeRun(1)).first.id;
  ASSERT_TRUE(store_->Claim("w", 60'000));
  Verdict v = Rejected(ReasonKind::kBadLine, "Zeile 3: unbekannter Befehl \"jump\"", Game{"1.8", 1200});
  ASSERT_TRUE(store_->Finish(id, "w", v));
  RunRecord r = *store_->Run(id);
  EXPECT_EQ(r.status, RunStatus::kRejected);
  EXPECT_EQ(r.reason_kind, ReasonKind::kBadLine);
  EXPECT_EQ(r.reason, "Zeile 3: unbekannter Befehl \"jump\"");
  EXPECT_EQ(r.list, RunList::kNone);
  EXPECT_TRUE(store_->Board(false, "1.8", 10).empty());
}

// A status, list or kind of reason that only a newer version knows is an
// error naming it wherever it is read, never a guess; the old value back,
// the same reads answer again.
TEST_P(StoreTest, ANameOnlyANewerVersionKnowsIsAClearError) {
  const std::string verified = Judged(1, Verified(500, 1000, VerifiedList::kLive), "verified");
  const std::string rejected = Judged(2, Rejected(ReasonKind::kVersion, "Version 1.7"), "rejected");
  const std::function<void()> run_verified = [&] { store_->Run(verified); };
  const std::function<void()> run_rejected = [&] { store_->Run(rejected); };
  const std::function<void()> count = [&] { store_->Count(); };
  const std::function<void()> board = [&] { store_->Board(false, "1.8", 10); };
  struct Case {
    std::string id;
    const char* newer;  // the column as a newer version set it
    const char* name;   // what the error names
    const char* back;   // the column as it was
    std::vector<std::function<void()>> reads;
  } cases[] = {
      {verified, "status = 'archived'", "\"archived\"", "status = 'verified'", {run_verified, count}},
      {verified, "list = 'weekly'", "\"weekly\"", "list = 'live'", {run_verified, board}},
      {rejected, "reason_kind = 'overheated'", "\"overheated\"", "reason_kind = 'version'",
       {run_rejected, count}},
  };
  // A newer version with a further status or list widens the columns'
  // checks too: they are lifted here.
  const std::string lifted = GetParam() == Kind::kSqlite ? "PRAGMA ignore_check_constraints = ON; " : "";
  if (GetParam() == Kind::kPostgres)
    Sql("ALTER TABLE runs DROP CONSTRAINT runs_status_check, DROP CONSTRAINT runs_list_check");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newer);
    Sql(lifted + "UPDATE runs SET " + c.newer + " WHERE id = '" + c.id + "'");
    for (const auto& read : c.reads) {
      try {
        read();
        ADD_FAILURE() << "read without an error";
      } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
      }
    }
    Sql(std::string("UPDATE runs SET ") + c.back + " WHERE id = '" + c.id + "'");
    for (const auto& read : c.reads) EXPECT_NO_THROW(read());
  }
  EXPECT_EQ(store_->Run(verified)->list, RunList::kLive);
  EXPECT_EQ(store_->Run(rejected)->reason_kind, ReasonKind::kVersion);
  EXPECT_EQ(Names(store_->Board(false, "1.8", 10)), (std::vector<std::string>{"verified"}));
}

TEST_P(StoreTest, ManyWorkersClaimEachRunExactlyOnce) {
  constexpr int kRuns = 200, kStores = 4, kThreads = 8;
  for (int n = 1; n <= kRuns; ++n) store_->Submit(MakeRun(n, "r" + std::to_string(n)));
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < kStores; ++i) stores.push_back(OpenStore(where_));
  std::latch start(kThreads);
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> takers;  // run -> workers
  std::atomic<int> errors{0}, claimed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::string worker = "worker-" + std::to_string(t);
      Store& store = *stores[t % kStores];
      start.arrive_and_wait();
      try {
        // At most twice as many claims as runs, should runs come back.
        while (claimed++ < 2 * kRuns) {
          std::optional<Claimed> c = store.Claim(worker, 60'000);
          if (!c) break;
          {
            std::lock_guard lock(mutex);
            takers[c->id].push_back(worker);
          }
          if (!store.Finish(c->id, worker, Verified(100, 1000))) ++errors;
        }
      } catch (const StoreError& e) {
        ++errors;
        ADD_FAILURE() << worker << ": " << e.what();
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(takers.size(), static_cast<std::size_t>(kRuns));
  int twice = 0;
  for (const auto& [id, workers] : takers) {
    if (workers.size() != 1) ++twice;
    RunRecord r = *store_->Run(id);
    EXPECT_EQ(r.claims, 1) << id;
    EXPECT_EQ(r.verifications, 1) << id;
    EXPECT_EQ(r.verified_by, workers.front()) << id;
  }
  EXPECT_EQ(twice, 0) << "runs claimed by more than one worker";
  Counts counts = store_->Count();
  EXPECT_EQ(counts.by_status[RunStatus::kVerified], kRuns);
  EXPECT_EQ(counts.queue_depth, 0);
}

TEST_P(StoreTest, OneGameHoldsOnePlacePerVersion) {
  const std::string first = Judged(1, SameState(Verified(500, 9000), "a"), "first");
  struct Case {
    const char* what;
    Verdict verdict;
    const char* same_as;  // "first", or "" for a place of its own
  } cases[] = {
      {"the same final state", SameState(Verified(500, 9000), "a"), "first"},
      {"the same, under a session", SameState(Verified(500, 9000, VerifiedList::kLive), "a"), "first"},
      {"the same state in another version", SameState(Verified(500, 9000, VerifiedList::kAll, "1.9"), "a"), ""},
      {"another final state", SameState(Verified(500, 9000), "b"), ""},
      {"no final state (a verdict of before)", Verified(500, 9000), ""},
      {"rejected, the same game", Rejected(ReasonKind::kTooFast, "zu schnell", Game{"1.8", 500, 5, 9000}), ""},
  };
  int n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = Judged(++n, c.verdict, c.what);
    const RunRecord r = *store_->Run(id);
    EXPECT_EQ(r.same_as, *c.same_as ? first : "");
    EXPECT_EQ(r.status, c.verdict.status());
  }
  EXPECT_EQ(Names(store_->Board(false, "1.8", 10)),
            (std::vector<std::string>{"first", "another final state",
                                      "no final state (a verdict of before)"}));
  EXPECT_TRUE(store_->Board(true, "1.8", 10).empty()) << "the live copy took a place";
  EXPECT_EQ(Names(store_->Board(false, "1.9", 10)),
            (std::vector<std::string>{"the same state in another version"}));

  // A hidden game stays hidden in every copy of it; the copy's verdict
  // through the queue finds it as a reverify does.
  ASSERT_TRUE(store_->SetHidden(first, true));
  store_->Submit(MakeRun(50, "copy of a hidden one"));
  std::optional<Claimed> c = store_->Claim("w", 60'000);
  ASSERT_TRUE(c);
  ASSERT_TRUE(store_->Finish(c->id, "w", SameState(Verified(500, 9000), "a")));
  EXPECT_EQ(store_->Run(c->id)->same_as, first);
  EXPECT_EQ(Names(store_->Board(false, "1.8", 10)),
            (std::vector<std::string>{"another final state", "no final state (a verdict of before)"}));
  EXPECT_EQ(store_->Count().duplicates, 3);

  // Reverified, the first stays the first (it is not its own copy), and a
  // first that no longer counts leaves the place to the next one
  // reverified.
  store_->Reverified(first, SameState(Verified(500, 9000), "a"));
  EXPECT_EQ(store_->Run(first)->same_as, "");
  store_->Reverified(first, Rejected(ReasonKind::kFinalState, "anders"));
  store_->Reverified(c->id, SameState(Verified(500, 9000), "a"));
  EXPECT_EQ(store_->Run(c->id)->same_as, "");
  EXPECT_EQ(Names(store_->Board(false, "1.8", 10)),
            (std::vector<std::string>{"another final state", "no final state (a verdict of before)",
                                      "copy of a hidden one"}));
}

TEST_P(StoreTest, CopiesOfOneGameVerifiedAtOnceByManyWorkersHoldOnePlace) {
  constexpr int kRuns = 16, kThreads = 8;
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < kThreads; ++i) stores.push_back(OpenStore(where_));
  // Claimed and finished one at a time, or two at once in batches (a
  // batch that places the game meets another that does too).
  const struct {
    const char* what;
    int batch;
    char state;
  } cases[] = {{"one at a time", 1, 'c'}, {"in batches", 2, 'd'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int first = c.state == 'c' ? 0 : 100;
    for (int n = first + 1; n <= first + kRuns; ++n) store_->Submit(MakeRun(n, "copy" + std::to_string(n)));
    std::latch start(kThreads);
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        const std::string worker = "worker-" + std::to_string(t);
        const Verdict verdict = SameState(Verified(700, 5000), std::string(1, c.state));
        start.arrive_and_wait();
        try {
          for (int i = 0; i < kRuns; ++i) {
            std::vector<Claimed> claimed;
            if (c.batch == 1) {
              std::optional<Claimed> one = stores[t]->Claim(worker, 60'000);
              if (one) claimed.push_back(*one);
            } else {
              claimed = stores[t]->ClaimEach(std::vector<std::string>(c.batch, worker), 60'000);
            }
            if (claimed.empty()) break;
            if (c.batch == 1) {
              if (!stores[t]->Finish(claimed[0].id, worker, verdict)) ++errors;
              continue;
            }
            std::vector<Finished> verdicts;
            for (const Claimed& one : claimed) verdicts.push_back({one.id, worker, verdict});
            for (bool stored : stores[t]->FinishEach(verdicts))
              if (!stored) ++errors;
          }
        } catch (const StoreError& e) {
          ++errors;
          ADD_FAILURE() << worker << ": " << e.what();
        }
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(errors, 0);
    std::set<std::string> placed;
    for (int n = first + 1; n <= first + kRuns; ++n) {
      const RunRecord r = *store_->Run(RunId(Sha(n)));
      EXPECT_EQ(r.status, RunStatus::kVerified);
      EXPECT_EQ(r.verifications, 1);
      if (r.same_as.empty()) placed.insert(r.id);
    }
    ASSERT_EQ(placed.size(), 1u);
    for (int n = first + 1; n <= first + kRuns; ++n) {
      const RunRecord r = *store_->Run(RunId(Sha(n)));
      if (r.id != *placed.begin()) {
        EXPECT_EQ(r.same_as, *placed.begin()) << r.id;
      }
    }
  }
  EXPECT_EQ(store_->Board(false, "1.8", 100).size(), 2u);
}

TEST_P(StoreTest, CountsRunsByStatusAndReason) {
  Counts empty = store_->Count();
  EXPECT_EQ(empty.by_status, (std::map<RunStatus, long long>{
                                 {RunStatus::kQueued, 0}, {RunStatus::kRejected, 0}, {RunStatus::kVerified, 0}}));
  EXPECT_TRUE(empty.rejected_by_reason.empty());
  EXPECT_EQ(empty.queue_depth, 0);

  Judged(1, Verified(100, 1), "a");
  Judged(2, Verified(200, 1, VerifiedList::kLive), "b");
  Judged(3, Rejected(ReasonKind::kVersion, "Version 1.7"), "c");
  Judged(4, Rejected(ReasonKind::kVersion, "Version 0.9"), "d");
  Judged(5, Rejected(ReasonKind::kTooFast, "zu schnell"), "e");
  for (int n = 6; n <= 8; ++n) store_->Submit(MakeRun(n));
  ASSERT_TRUE(store_->SetHidden(Sha(6).substr(0, 32), true));
  Counts c = store_->Count();
  EXPECT_EQ(c.by_status, (std::map<RunStatus, long long>{
                             {RunStatus::kQueued, 3}, {RunStatus::kRejected, 3}, {RunStatus::kVerified, 2}}));
  EXPECT_EQ(c.duplicates, 0);
  EXPECT_EQ(c.rejected_by_reason,
            (std::map<ReasonKind, long long>{{ReasonKind::kTooFast, 1}, {ReasonKind::kVersion, 2}}));
  EXPECT_EQ(c.queue_depth, 3);
}

TEST_P(StoreTest, ReverifyStoresAVerdictWhateverTheLease) {
  store_->Submit(MakeRun(1, "old", 100));
  store_->Submit(MakeRun(2, "new", 200));
  std::vector<Claimed> all = store_->AllRuns();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, Sha(1).substr(0, 32));
  EXPECT_EQ(all[0].body, MakeRun(1).body);
  EXPECT_EQ(all[1].id, Sha(2).substr(0, 32));

  std::optional<Claimed> held = store_->Claim("w", 60'000);
  ASSERT_TRUE(held);
  store_->Reverified(held->id, Verified(300, 4000));
  RunRecord r = *store_->Run(held->id);
  EXPECT_EQ(r.status, RunStatus::kVerified);
  EXPECT_EQ(r.score, 300);
  EXPECT_FALSE(store_->Finish(held->id, "w", Verified(1, 1))) << "a second verdict over the reverified one";
  store_->Reverified(held->id, Rejected(ReasonKind::kFinalState, "anders"));
  EXPECT_EQ(store_->Run(held->id)->status, RunStatus::kRejected);
  EXPECT_TRUE(store_->Board(false, "1.8", 10).empty());
}

TEST_P(StoreTest, ReopenedStoreKeepsEverything) {
  store_->AddSession("s1", 1234, "10.0.0.1");
  std::string id = Judged(1, Verified(500, 6000, VerifiedList::kLive), "Jürgen");
  store_->Submit(MakeRun(2));
  store_.reset();
  store_ = OpenStore(where_);  // the tables exist: nothing is created twice
  EXPECT_EQ(store_->SessionStarted("s1"), 1234);
  ASSERT_TRUE(store_->Run(id));
  EXPECT_EQ(store_->Run(id)->name, "Jürgen");
  EXPECT_EQ(Names(store_->Board(true, "1.8", 10)), (std::vector<std::string>{"Jürgen"}));
  EXPECT_EQ(store_->Count().queue_depth, 1);
  auto [record, added] = store_->Submit(MakeRun(1));
  EXPECT_FALSE(added);
  EXPECT_EQ(record.status, RunStatus::kVerified);
}

TEST_P(StoreTest, StoresOpenedAtOnceOnANewPlaceAllWork) {
  std::string where = FreshPlace("_b");
  constexpr int kThreads = 4;
  std::latch start(kThreads);
  std::vector<std::unique_ptr<Store>> stores(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      try {
        stores[t] = OpenStore(where);
      } catch (const StoreError& e) {
        errors[t] = e.what();
      }
    });
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(errors[t], "") << "store " << t;
    if (!stores[t]) continue;
    EXPECT_TRUE(stores[t]->Submit(MakeRun(t + 1)).second);
  }
  EXPECT_EQ(stores[0] ? stores[0]->Count().queue_depth : -1, kThreads);
}

TEST_P(StoreTest, BackupIsAReadableCopy) {
  std::string id = Judged(1, Verified(800, 9000, VerifiedList::kLive), "Backup<&>");
  store_->Submit(MakeRun(2, "queued-one"));
  std::string scratch = dir_;
  if (scratch.empty()) {
    std::string pattern = (fs::temp_directory_path() / "meldra-backup-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    scratch = pattern;
  }
  std::string copy = scratch + "/copy";
  store_->Backup(copy);
  // While the store goes on, the copy stays as it was.
  store_->Submit(MakeRun(3, "after"));

  if (GetParam() == Kind::kSqlite) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT name, score, (SELECT count(*) FROM runs) FROM runs WHERE id = ?1",
                                 -1, &st, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))), "Backup<&>");
    EXPECT_EQ(sqlite3_column_int(st, 1), 800);
    EXPECT_EQ(sqlite3_column_int(st, 2), 2);
    sqlite3_finalize(st);
    sqlite3_close(db);
  } else {
    std::ifstream in(copy);
    std::stringstream text;
    text << in.rdbuf();
    std::string dump = text.str();
    EXPECT_NE(dump.find("CREATE TABLE public.runs"), std::string::npos);
    EXPECT_NE(dump.find("CREATE TABLE public.sessions"), std::string::npos);
    EXPECT_NE(dump.find(id), std::string::npos);
    EXPECT_NE(dump.find("Backup<&>"), std::string::npos);
    EXPECT_EQ(dump.find("after"), std::string::npos);
  }

  // Never over a file, nor into a folder that is not there.
  EXPECT_THROW(store_->Backup(copy), StoreError);
  EXPECT_THROW(store_->Backup(scratch + "/no/such/folder/copy"), StoreError);
  EXPECT_FALSE(fs::exists(scratch + "/no/such/folder/copy"));
  if (scratch != dir_) fs::remove_all(scratch);
}

// The rate limit counted in the database: with PostgreSQL two stores on one
// database (two HTTP processes) count together, by kind and address, and
// refuse the request over the limit with the seconds to wait; SQLite leaves
// it to the one process that serves.
TEST_P(StoreTest, RateIsCountedAcrossStoresOnOneDatabase) {
  std::unique_ptr<Store> other = OpenStore(where_);
  if (GetParam() == Kind::kSqlite) {
    EXPECT_EQ(store_->TakeRate("runs", "10.0.0.1", 3), std::nullopt);
    return;
  }
  struct Case {
    Store* store;
    const char* kind;
    const char* key;
    bool served;
  };
  const std::vector<Case> cases = {
      {store_.get(), "runs", "10.0.0.1", true},    {other.get(), "runs", "10.0.0.1", true},
      {store_.get(), "runs", "10.0.0.1", true},    {other.get(), "runs", "10.0.0.1", false},
      {store_.get(), "runs", "10.0.0.1", false},   {other.get(), "runs", "10.0.0.2", true},
      {other.get(), "sessions", "10.0.0.1", true},
  };
  // The counts go by the database's minute: a table that the turn of a
  // minute crossed is tried again with other addresses (a few
  // milliseconds' work cannot be crossed twice running).
  auto minute = [&] { return admin_->Value("SELECT floor(extract(epoch FROM clock_timestamp()) / 60)"); };
  std::string prefix;
  for (int attempt = 0; attempt < 3; ++attempt) {
    prefix = std::to_string(attempt) + ".";
    const std::string before = minute();
    std::vector<std::optional<int>> waits;
    for (const Case& c : cases) waits.push_back(c.store->TakeRate(c.kind, prefix + c.key, 3));
    if (minute() != before) continue;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      ASSERT_TRUE(waits[i]) << i;
      if (cases[i].served) {
        EXPECT_EQ(*waits[i], 0) << i;
      } else {
        EXPECT_GE(*waits[i], 1) << i;
        EXPECT_LE(*waits[i], 60) << i;
      }
    }
    break;
  }
  // Refused requests are not counted: a higher limit lets exactly one more
  // through (the minute may turn between the calls, which can only let
  // more through, never fewer).
  EXPECT_EQ(store_->TakeRate("runs", prefix + "10.0.0.1", 4), 0);
  EXPECT_EQ(store_->TakeRate("runs", prefix + "10.0.0.1", 0), 0) << "no limit";
}

TEST_P(StoreTest, AStoreMadeBeforeTheFinalStateCameIsBroughtUpToIt) {
  // The runs table as the first schema made it, with a verified run in it.
  const std::string where = FreshPlace("_old");
  const std::string run_columns =
      "sha256 TEXT NOT NULL UNIQUE, id TEXT NOT NULL UNIQUE, body BYTEA NOT NULL, "
      "name TEXT NOT NULL, session TEXT NOT NULL DEFAULT '', "
      "session_started BIGINT NOT NULL DEFAULT 0, submitted BIGINT NOT NULL, "
      "address TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'queued', "
      "reason_kind TEXT NOT NULL DEFAULT '', reason TEXT NOT NULL DEFAULT '', "
      "list TEXT NOT NULL DEFAULT '', version TEXT NOT NULL DEFAULT '', "
      "score INTEGER NOT NULL DEFAULT 0, level INTEGER NOT NULL DEFAULT 0, "
      "game_ms BIGINT NOT NULL DEFAULT 0, hidden BOOLEAN NOT NULL DEFAULT false, "
      "lease_owner TEXT, lease_until BIGINT, claims INTEGER NOT NULL DEFAULT 0, "
      "verifications INTEGER NOT NULL DEFAULT 0, verified_by TEXT NOT NULL DEFAULT '', "
      "verified_at BIGINT";
  const std::string old_schema =
      "CREATE TABLE sessions (id TEXT PRIMARY KEY, created BIGINT NOT NULL, "
      "address TEXT NOT NULL DEFAULT ''); "
      "CREATE TABLE runs (seq " +
      std::string(GetParam() == Kind::kSqlite ? "INTEGER PRIMARY KEY, "
                                              : "bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, ") +
      run_columns +
      "); INSERT INTO runs (sha256, id, body, name, submitted, status, list, version, score) "
      "VALUES ('" + Sha(1) + "', '" + Sha(1).substr(0, 32) +
      "', 'x', 'old', 5, 'verified', 'all', '1.8', 900)";
  if (GetParam() == Kind::kSqlite) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(where.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, old_schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  } else {
    PGconn* conn = PQconnectdb(where.c_str());
    PGresult* r = PQexec(conn, old_schema.c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(conn);
  }
  std::unique_ptr<Store> store = OpenStore(where);
  EXPECT_EQ(store->Run(Sha(1).substr(0, 32))->same_as, "");
  EXPECT_EQ(Names(store->Board(false, "1.8", 10)), (std::vector<std::string>{"old"}));
  // The new columns work, and a second opening finds them there.
  store.reset();
  store = OpenStore(where);
  NewRun run = MakeRun(2, "new");
  store->Submit(run);
  std::optional<Claimed> c = store->Claim("w", 60'000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->body, run.body);
  ASSERT_TRUE(store->Finish(c->id, "w", SameState(Verified(100, 100), "d")));
  EXPECT_EQ(Names(store->Board(false, "1.8", 10)), (std::vector<std::string>{"old", "new"}));
  // Each run's file, where the version that stored it put it.
  EXPECT_EQ(store->RunFile(Sha(1).substr(0, 32)), "x");
  EXPECT_EQ(store->RunFile(c->id), run.body);
  std::vector<std::string> files;
  for (const Claimed& each : store->AllRuns()) files.push_back(each.body);
  EXPECT_EQ(files, (std::vector<std::string>{"x", run.body}));
}

// The board kept in memory (board_cache.h), read as its answer: each
// entry as "rank name score".
std::string Shown(const std::vector<BoardEntry>& board) {
  std::string text;
  for (const BoardEntry& e : board)
    text += std::to_string(e.rank) + " " + e.name + " " + std::to_string(e.score) + "\n";
  return text;
}

class BoardCacheTest : public StoreTest {
 protected:
  static constexpr int kSize = 3;  // small, so that runs come and go at its end

  // What the store itself answers, as the cache shows it.
  std::string FromStore(bool live_only, const std::string& version = "1.8") {
    return Shown(store_->Board(live_only, version, kSize));
  }
  // A run verified by a worker through `store`, as the pool stores it.
  std::string Verify(Store& store, int n, const Verdict& v, const std::string& name, Millis submitted = 0) {
    auto [record, added] = store.Submit(MakeRun(n, name, submitted));
    EXPECT_TRUE(added);
    std::optional<Claimed> claimed = store.Claim("w", 60'000);
    EXPECT_TRUE(claimed && claimed->id == record.id);
    EXPECT_TRUE(store.Finish(record.id, "w", v));
    return record.id;
  }
};
INSTANTIATE_TEST_SUITE_P(, BoardCacheTest, testing::Values(Kind::kSqlite, Kind::kPostgres), KindName);

TEST_P(BoardCacheTest, ThisProcesssChangesAreOnTheBoardAtOnceInTheBoardsOrder) {
  // No refresh at all: what the board shows comes from the store's hook.
  BoardCache cache(*store_, Shown, kSize, 0);
  const std::pair<bool, std::string> boards[] = {{true, "1.8"}, {false, "1.8"}, {false, "1.7"}};
  auto expect_as_store = [&](const std::string& after) {
    for (const auto& [live, version] : boards) {
      SCOPED_TRACE(after + ": " + (live ? "live " : "all ") + version);
      EXPECT_EQ(*cache.Answer(live, version), FromStore(live, version));
    }
  };
  expect_as_store("empty");  // every board read once, and kept

  // Score first, then the shorter game, then the earlier submission, then
  // the order of arrival ("b" and "c" are equal in all three).
  Verify(*store_, 1, Verified(500, 9000, VerifiedList::kLive), "d", 100);
  std::string b = Verify(*store_, 2, Verified(500, 7000, VerifiedList::kLive), "b", 150);
  Verify(*store_, 3, Verified(500, 7000, VerifiedList::kAll), "c", 150);
  expect_as_store("three verified");
  EXPECT_EQ(*cache.Answer(false, "1.8"), "1 b 500\n2 c 500\n3 d 500\n");
  std::string a = Verify(*store_, 4, Verified(900, 5000, VerifiedList::kLive), "a", 300);
  expect_as_store("a fourth pushes the last off");
  Verify(*store_, 5, Verified(100, 1000, VerifiedList::kLive), "e", 50);
  expect_as_store("a run beyond the end");
  Verify(*store_, 6, Rejected(ReasonKind::kFinalState, "anders"), "rejected");
  Verify(*store_, 7, Verified(990, 1000, VerifiedList::kLive, "1.7"), "other version");
  expect_as_store("rejected and another version");

  ASSERT_TRUE(store_->SetHidden(a, true));
  expect_as_store("the best hidden: the next comes up");
  EXPECT_EQ(*cache.Answer(true, "1.8"), "1 b 500\n2 d 500\n3 e 100\n");
  ASSERT_TRUE(store_->SetHidden(a, false));
  expect_as_store("shown again");
  store_->Reverified(b, Verified(50, 1000, VerifiedList::kLive));
  expect_as_store("reverified below the end");
  store_->Reverified(b, Verified(800, 1000, VerifiedList::kAll, "1.7"));
  expect_as_store("reverified into another version");
  store_->Reverified(a, Rejected(ReasonKind::kFinalState, "anders"));
  expect_as_store("reverified as rejected");
  // A run hidden while queued stays off the board when it is verified.
  auto [queued, added] = store_->Submit(MakeRun(8, "hidden first"));
  ASSERT_TRUE(store_->SetHidden(queued.id, true));
  ASSERT_TRUE(store_->Claim("w", 60'000));
  ASSERT_TRUE(store_->Finish(queued.id, "w", Verified(2000, 1000, VerifiedList::kLive)));
  expect_as_store("verified while hidden");
}

TEST_P(BoardCacheTest, ADuplicateIsNeverOnTheBoardWhateverHappensToTheRunWhosePlaceItIs) {
  BoardCache cache(*store_, Shown, kSize, 0);
  const std::pair<bool, std::string> boards[] = {{true, "1.8"}, {false, "1.8"}, {false, "1.9"}};
  auto expect_as_store = [&](const std::string& after) {
    for (const auto& [live, version] : boards) {
      SCOPED_TRACE(after + ": " + (live ? "live " : "all ") + version);
      EXPECT_EQ(*cache.Answer(live, version), FromStore(live, version));
    }
  };
  expect_as_store("empty");
  const std::string first = Verify(*store_, 1, SameState(Verified(500, 9000, VerifiedList::kLive), "a"), "first");
  Verify(*store_, 2, SameState(Verified(300, 9000, VerifiedList::kLive), "b"), "other game");
  // Copies of the first game: one submitted before it (which would rank it
  // first), one on the list of all, one in another version (a place of its
  // own there).
  const std::string copy = Verify(*store_, 3, SameState(Verified(500, 9000, VerifiedList::kLive), "a"), "copy", 1);
  Verify(*store_, 4, SameState(Verified(500, 9000, VerifiedList::kAll), "a"), "all copy", 2);
  Verify(*store_, 5, SameState(Verified(500, 9000, VerifiedList::kLive, "1.9"), "a"), "in 1.9");
  expect_as_store("copies verified");
  EXPECT_EQ(*cache.Answer(true, "1.8"), "1 first 500\n2 other game 300\n");
  EXPECT_EQ(*cache.Answer(false, "1.9"), "1 in 1.9 500\n");

  // The first hidden, shown, reverified as the same game and as rejected:
  // its copies stay off the board all along, as the store has it.
  ASSERT_TRUE(store_->SetHidden(first, true));
  expect_as_store("the first hidden");
  EXPECT_EQ(*cache.Answer(true, "1.8"), "1 other game 300\n");
  ASSERT_TRUE(store_->SetHidden(first, false));
  expect_as_store("the first shown again");
  store_->Reverified(first, SameState(Verified(500, 9000, VerifiedList::kLive), "a"));
  expect_as_store("the first reverified as the same game");
  store_->Reverified(first, Rejected(ReasonKind::kFinalState, "anders"));
  expect_as_store("the first rejected");
  EXPECT_EQ(*cache.Answer(true, "1.8"), "1 other game 300\n");
  // Reverified, a copy finds no run holding the place and takes it.
  store_->Reverified(copy, SameState(Verified(500, 9000, VerifiedList::kLive), "a"));
  ASSERT_EQ(store_->Run(copy)->same_as, "");
  expect_as_store("a copy reverified into the place");
  EXPECT_EQ(*cache.Answer(true, "1.8"), "1 copy 500\n2 other game 300\n");
  // And a copy of the copy, through the queue, takes none.
  Verify(*store_, 6, SameState(Verified(500, 9000, VerifiedList::kLive), "a"), "copy of the copy", 0);
  expect_as_store("a copy of the copy");
}

TEST_P(BoardCacheTest, OtherProcessesChangesComeWithTheNextRefresh) {
  std::string hidden = Judged(1, Verified(900, 1000, VerifiedList::kLive), "to be hidden");
  Judged(2, Verified(300, 1000, VerifiedList::kLive), "stays");
  BoardCache cache(*store_, Shown, kSize, 0);
  ASSERT_EQ(*cache.Answer(true, "1.8"), FromStore(true));
  // Another process on the same database, with connections of its own.
  std::unique_ptr<Store> other = OpenStore(where_);
  Verify(*other, 3, Verified(500, 1000, VerifiedList::kLive), "from the other");
  ASSERT_TRUE(other->SetHidden(hidden, true));
  cache.Refresh();
  EXPECT_EQ(*cache.Answer(true, "1.8"), "1 from the other 500\n2 stays 300\n");
  EXPECT_EQ(*cache.Answer(true, "1.8"), FromStore(true));
  cache.Refresh();  // nothing new
  EXPECT_EQ(*cache.Answer(true, "1.8"), FromStore(true));
}

TEST_P(BoardCacheTest, AFullBoardThatReadsItsOwnRunsAgainStaysInMemoryAsItWas) {
  BoardCache cache(*store_, Shown, kSize, 0);
  ASSERT_EQ(*cache.Answer(false, "1.8"), "");
  for (int n = 1; n <= kSize + 1; ++n) Verify(*store_, n, Verified(100 * n, 1000), "r" + std::to_string(n));
  const std::shared_ptr<const std::string> before = cache.Answer(false, "1.8");
  ASSERT_EQ(*before, FromStore(false));
  // PostgreSQL's changes since the last look are these runs again, the
  // last one on the full board among them; SQLite has none to tell.
  cache.Refresh();
  const std::shared_ptr<const std::string> after = cache.Answer(false, "1.8");
  EXPECT_EQ(*after, FromStore(false));
  EXPECT_EQ(after.get(), before.get()) << "the board was read or made again for rows it had";
}

TEST_P(BoardCacheTest, TheRefreshingThreadBringsOtherProcessesVerdicts) {
  BoardCache cache(*store_, Shown, kSize, 20);
  ASSERT_EQ(*cache.Answer(true, "1.8"), "");
  std::unique_ptr<Store> other = OpenStore(where_);
  std::string id = Verify(*other, 1, Verified(700, 1000, VerifiedList::kLive), "Jürgen");
  // GET /api/runs/ID says so now; the board within a refresh. The bound
  // only catches a refresh that never comes.
  ASSERT_EQ(store_->Run(id)->status, RunStatus::kVerified);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (*cache.Answer(true, "1.8") != "1 Jürgen 700\n" && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(*cache.Answer(true, "1.8"), "1 Jürgen 700\n");
}

TEST_P(BoardCacheTest, VerdictsFromManyProcessesAtOnceEndAsTheStoreHasThem) {
  // Workers in "other processes" and this one's store verify, hide and
  // reverify at once (copies of a game among them) while the cache
  // refreshes all the time: whatever the order in which their transactions
  // commit, no change is missed.
  constexpr int kStores = 4, kRuns = 60;
  BoardCache cache(*store_, Shown, kSize, 1);
  for (bool live : {true, false}) ASSERT_EQ(*cache.Answer(live, "1.8"), "");
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < kStores; ++i) stores.push_back(OpenStore(where_));
  stores.push_back(nullptr);  // the last one: this process's own
  std::vector<std::thread> threads;
  std::mutex failed_lock;
  std::vector<std::string> failed;  // a store's error, which ends its thread
  for (int t = 0; t <= kStores; ++t)
    threads.emplace_back([&, t] {
      Store& store = stores[t] ? *stores[t] : *store_;
      try {
        for (int i = 0; i < kRuns; ++i) {
          const int n = 1 + t * kRuns + i;
          const std::string id = store.Submit(MakeRun(n, "r" + std::to_string(n))).first.id;
          // Scores that come back often, so that the runs compete for the
          // board's three places.
          const int score = (n * 37) % 11 * 100;
          // A few games come again, so that runs of one game take and leave
          // its one place.
          Verdict v = Verified(score, 1000 + n % 7, n % 2 ? VerifiedList::kLive : VerifiedList::kAll);
          if (n % 4 == 0) v = SameState(v, std::string(1, static_cast<char>('a' + n % 3)));
          store.Reverified(id, v);
          if (n % 5 == 0) store.SetHidden(id, true);
          if (n % 10 == 0) store.SetHidden(id, false);
          if (n % 3 == 0) store.Reverified(id, Verified(score / 2, 1000, VerifiedList::kLive));
        }
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> hold(failed_lock);
        failed.push_back("store " + std::to_string(t) + ": " + e.what());
      }
    });
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failed) ADD_FAILURE() << f;
  cache.Refresh();  // whatever the thread's last refresh saw
  for (bool live : {true, false}) {
    SCOPED_TRACE(live ? "live" : "all");
    EXPECT_EQ(*cache.Answer(live, "1.8"), FromStore(live));
  }
}

// What only one of the two has: opening a file that is no database, and
// the PostgreSQL server going away under the store.
class SqliteOnly : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(, SqliteOnly, testing::Values(Kind::kSqlite), KindName);

TEST_P(SqliteOnly, FileThatIsNoDatabaseIsRefused) {
  std::string path = dir_ + "/notes.txt";
  std::ofstream(path) << "This is not a database, it is a note about one.\n" << std::string(4096, 'x');
  try {
    OpenStore(path);
    ADD_FAILURE() << "a text file opened as a store";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
  }
  EXPECT_THROW(OpenStore(dir_ + "/no/such/folder/scores.db"), StoreError);
  EXPECT_THROW(OpenStore(""), StoreError);
}

class PostgresOnly : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(, PostgresOnly, testing::Values(Kind::kPostgres), KindName);

TEST_P(PostgresOnly, StoreConnectsAgainAfterTheConnectionIsCut) {
  std::string id = store_->Submit(MakeRun(1)).first.id;
  std::string db = databases_.front();
  admin_->CutConnections(db);
  // A read is simply sent again on a new connection.
  ASSERT_TRUE(store_->Run(id));
  admin_->CutConnections(db);
  EXPECT_TRUE(store_->Submit(MakeRun(2)).second);
  // A connection the server closed while it waited is found closed before
  // anything goes out on it: a claim, which is never sent twice, is sent
  // once, on a new one.
  admin_->CutConnections(db);
  std::optional<Claimed> c = store_->Claim("w", 60'000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, id);
  EXPECT_EQ(store_->Run(id)->claims, 1);
}

// A batch of verdicts whose connection is lost under it, in the middle of
// its transaction (here its server process ends itself at the second
// verdict, once), is sent again on another: every verdict stored once,
// a lost lease in it still refused, the board told of each.
TEST_P(PostgresOnly, ABatchOfVerdictsIsSentAgainAfterItsConnectionIsLost) {
  for (int n = 1; n <= 3; ++n) store_->Submit(MakeRun(n, "r" + std::to_string(n)));
  std::vector<Claimed> held = store_->ClaimEach({"w", "w"}, 60'000);
  ASSERT_EQ(held.size(), 2u);
  ASSERT_EQ(store_->ClaimEach({"w"}, 0).size(), 1u);
  std::vector<Claimed> other = store_->ClaimEach({"other"}, 60'000);
  ASSERT_EQ(other.size(), 1u);
  Sql("CREATE SEQUENCE cut_once; "
      "CREATE FUNCTION cut_once() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF nextval('cut_once') = 2 THEN PERFORM pg_terminate_backend(pg_backend_pid()); "
      "PERFORM pg_sleep(60); END IF; RETURN NEW; END $$; "
      "CREATE TRIGGER cut_once BEFORE UPDATE ON runs FOR EACH ROW WHEN (NEW.lease_owner IS NULL) "
      "EXECUTE FUNCTION cut_once()");
  std::vector<BoardRow> told;
  store_->OnBoardChange([&](const BoardRow& row) { told.push_back(row); });
  EXPECT_EQ(store_->FinishEach({{held[0].id, "w", Verified(500, 9000)},
                                {held[1].id, "w", Verified(700, 9000)},
                                {other[0].id, "w", Verified(900, 1000)}}),
            (std::vector<bool>{true, true, false}));
  store_->OnBoardChange({});
  for (const Claimed& c : held) {
    const RunRecord r = *store_->Run(c.id);
    EXPECT_EQ((std::pair{r.status, r.verifications}), (std::pair{RunStatus::kVerified, 1})) << c.id;
  }
  EXPECT_EQ(store_->Run(other[0].id)->status, RunStatus::kQueued);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].entry.id, held[0].id);
  EXPECT_EQ(told[1].entry.id, held[1].id);
}

// The unique index of a game's place refuses a verdict whose statement
// did not see another verdict of the game committed under it; while
// copies of one game keep taking and leaving the place, the sending again
// is refused too. Here a trigger refuses the first `refusals` verdicts as
// the index would: a few refusals in a row still store the verdict once;
// a place that never settles is an error, and the run is still queued.
TEST_P(PostgresOnly, AVerdictRefusedByTheGamesPlaceSeveralTimesInARowIsSentAgain) {
  const struct {
    int refusals;
    bool stored;
  } cases[] = {{1, true}, {2, true}, {7, true}, {1000, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.refusals) + " refusals");
    Sql("DROP TRIGGER IF EXISTS refused ON runs; DROP SEQUENCE IF EXISTS refused; "
        "CREATE SEQUENCE refused; "
        "CREATE OR REPLACE FUNCTION refused() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF nextval('refused') <= " + std::to_string(c.refusals) + " THEN "
        "RAISE unique_violation USING MESSAGE = "
        "'duplicate key value violates unique constraint \"runs_same_game\"'; END IF; "
        "RETURN NEW; END $$; "
        "CREATE TRIGGER refused BEFORE UPDATE ON runs FOR EACH ROW WHEN (NEW.final_state <> '') "
        "EXECUTE FUNCTION refused()");
    // One by the worker's batch, one by the command that verifies again.
    ++n;
    store_->Submit(MakeRun(n, "r" + std::to_string(n)));
    std::optional<Claimed> held = store_->Claim("w", 60'000);
    ASSERT_TRUE(held);
    const Verdict v = SameState(Verified(100 * n, 1000), "a");
    if (c.stored) {
      EXPECT_EQ(store_->FinishEach({{held->id, "w", v}}), std::vector<bool>{true});
      const RunRecord r = *store_->Run(held->id);
      EXPECT_EQ((std::pair{r.status, r.verifications}), (std::pair{RunStatus::kVerified, 1}));
      Sql("ALTER SEQUENCE refused RESTART");
      EXPECT_NO_THROW(store_->Reverified(held->id, v));
      EXPECT_EQ(store_->Run(held->id)->status, RunStatus::kVerified);
    } else {
      try {
        store_->FinishEach({{held->id, "w", v}});
        ADD_FAILURE() << "a verdict the place never took was stored";
      } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("runs_same_game"), std::string::npos) << e.what();
      }
      EXPECT_EQ(store_->Run(held->id)->status, RunStatus::kQueued);
      EXPECT_THROW(store_->Reverified(held->id, v), StoreError);
      EXPECT_EQ(store_->Run(held->id)->status, RunStatus::kQueued);
    }
  }
}

// A database that answers but cannot store (here: read-only transactions)
// is told from one that does not answer: the health check and the 503s
// say which.
TEST_P(PostgresOnly, ADatabaseThatCannotBeWrittenIsSaidSo) {
  EXPECT_NO_THROW(store_->CheckWritable());
  const std::string id = store_->Submit(MakeRun(1)).first.id;
  const std::string db = databases_.front();
  admin_->Exec("ALTER DATABASE ", db, " SET default_transaction_read_only = on");
  admin_->CutConnections(db);
  EXPECT_THROW(store_->CheckWritable(), StoreUnwritable);
  EXPECT_THROW(store_->Submit(MakeRun(2)), StoreUnwritable);
  EXPECT_THROW(store_->AddSession("s1", 1, "127.0.0.1"), StoreUnwritable);
  ASSERT_TRUE(store_->Run(id));  // what is stored is read
  admin_->Exec("ALTER DATABASE ", db, " SET default_transaction_read_only = off");
  admin_->CutConnections(db);
  EXPECT_NO_THROW(store_->CheckWritable());
  EXPECT_TRUE(store_->Submit(MakeRun(2)).second);
  // The probe wrote nothing.
  EXPECT_FALSE(store_->SessionStarted(""));
}

TEST_P(StoreTest, AWritableStoreSaysSoAndTheProbeLeavesNothing) {
  for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(store_->CheckWritable());
  EXPECT_FALSE(store_->SessionStarted(""));
  EXPECT_EQ(store_->Count().by_status.at(RunStatus::kQueued), 0);
}

TEST_P(PostgresOnly, BoardChangeCommittedAfterALaterRefreshIsNotMissed) {
  std::string id = Judged(1, Verified(900, 1000, VerifiedList::kLive), "hidden late");
  Judged(2, Verified(300, 1000, VerifiedList::kLive), "stays");
  BoardCache cache(*store_, Shown, 3, 0);
  ASSERT_EQ(*cache.Answer(true, "1.8"), "1 hidden late 900\n2 stays 300\n");
  // Another process hides the run in a transaction that stays open over a
  // refresh (its id taken before the refresh's snapshot, its commit after).
  PGconn* other = PQconnectdb(where_.c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
  auto exec = [&](const std::string& sql) {
    PGresult* r = PQexec(other, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    EXPECT_TRUE(ok) << sql << ": " << PQresultErrorMessage(r);
    PQclear(r);
  };
  exec("BEGIN");
  exec("UPDATE runs SET hidden = true, board_xid = pg_current_xact_id() WHERE id = '" + id + "'");
  // A later transaction done before the refresh: the snapshot's end is
  // past the open one's id.
  store_->AddSession("later", 1, "127.0.0.1");
  cache.Refresh();
  EXPECT_EQ(*cache.Answer(true, "1.8"), "1 hidden late 900\n2 stays 300\n") << "not committed yet";
  exec("COMMIT");
  PQfinish(other);
  cache.Refresh();
  EXPECT_EQ(*cache.Answer(true, "1.8"), "1 stays 300\n");
}

TEST_P(PostgresOnly, UnreachableDatabaseIsAClearError) {
  // Port 1 on this machine: nothing listens there.
  try {
    OpenStore("postgresql://meldra@127.0.0.1:1/meldra");
    ADD_FAILURE() << "a store opened with no server";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot connect to the database"), std::string::npos) << e.what();
  }
  EXPECT_THROW(OpenStore("postgresql://meldra@127.0.0.1:1/meldra?nonsense=1"), StoreError);
}

// A line to the database that can be stopped dead, as a partition does:
// the proxy on 127.0.0.1 takes the store's connections and passes their
// bytes on to PostgreSQL; frozen, it stops passing them in either
// direction while the connections stay open (the kernel still
// acknowledges what arrives, so TCP itself notices nothing).
class FreezingLine {
 public:
  FreezingLine(const std::string& host, int port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 16) != 0)
      throw std::runtime_error("the proxy cannot listen");
    socklen_t n = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    target_.sin_family = AF_INET;
    target_.sin_port = htons(static_cast<unsigned short>(port));
    ::inet_pton(AF_INET, host.c_str(), &target_.sin_addr);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FreezingLine() {
    stop_ = true;
    thread_.join();
    for (auto& [a, b] : pairs_) {
      ::close(a);
      ::close(b);
    }
    ::close(listener_);
  }
  int port() const { return port_; }
  void Freeze(bool frozen) { frozen_ = frozen; }

 private:
  void Loop() {
    char buffer[65536];
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      if (!frozen_)
        for (auto& [a, b] : pairs_) {
          fds.push_back({a, POLLIN, 0});
          fds.push_back({b, POLLIN, 0});
        }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client >= 0 && server >= 0 &&
            ::connect(server, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) == 0) {
          pairs_.emplace_back(client, server);
        } else {
          if (client >= 0) ::close(client);
          if (server >= 0) ::close(server);
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto& [a, b] = pairs_[(i - 1) / 2];
        const int from = i % 2 ? a : b, to = i % 2 ? b : a;
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        // A closed end closes the other; the pair stays listed, dead, until the end.
        if (got <= 0) {
          ::shutdown(to, SHUT_RDWR);
          ::shutdown(from, SHUT_RDWR);
          continue;
        }
        for (ssize_t sent = 0; sent < got;) {
          const ssize_t w = ::send(to, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
          if (w <= 0) break;
          sent += w;
        }
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  sockaddr_in target_{};
  std::vector<std::pair<int, int>> pairs_;
  std::atomic<bool> frozen_{false}, stop_{false};
  std::thread thread_;
};

// A statement that cannot go on (another connection holds the table's
// lock) is cancelled by the server at the store's statement deadline and
// said to be so; the store goes on once the lock is gone.
TEST_P(PostgresOnly, StatementThatWaitsTooLongIsCancelledWithAClearError) {
  const std::string id = store_->Submit(MakeRun(1)).first.id;
  PGconn* holder = Admin::Open(where_);
  PQclear(PQexec(holder, "BEGIN"));
  PGresult* locked = PQexec(holder, "LOCK TABLE runs IN ACCESS EXCLUSIVE MODE");
  ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQresultErrorMessage(locked);
  PQclear(locked);
  const auto start = std::chrono::steady_clock::now();
  try {
    store_->Run(id);
    ADD_FAILURE() << "a read went through a table locked by another connection";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("did not carry out the statement within"), std::string::npos)
        << e.what();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("the locked read failed after %.1f s\n", seconds);
  EXPECT_LT(seconds, 60) << "the statement's deadline did not hold";
  PQclear(PQexec(holder, "ROLLBACK"));
  PQfinish(holder);
  EXPECT_TRUE(store_->Run(id));
}

// A process that opens the store while another holds a long transaction
// that has read the runs (as pg_dump's backup does) is not held up by it:
// what later versions added to the schema is there already, and nothing
// is altered, which would wait for the reader's lock until the statement's
// deadline.
TEST_P(PostgresOnly, AStoreOpenedBesideALongReadIsNotHeldUpByIt) {
  const std::string id = store_->Submit(MakeRun(1)).first.id;
  PGconn* reader = Admin::Open(where_);
  PQclear(PQexec(reader, "BEGIN"));
  PGresult* read = PQexec(reader, "SELECT count(*) FROM runs");
  ASSERT_EQ(PQresultStatus(read), PGRES_TUPLES_OK) << PQresultErrorMessage(read);
  PQclear(read);
  try {
    std::unique_ptr<Store> beside = OpenStore(where_);
    EXPECT_TRUE(beside->Run(id));
  } catch (const StoreError& e) {
    ADD_FAILURE() << "opening the store waited for the reader: " << e.what();
  }
  PQclear(PQexec(reader, "ROLLBACK"));
  PQfinish(reader);
}

// A line that goes dead under the store (no answer, no reset: a
// partition) costs each call an error within the deadline, whether it
// reads, claims or stores; once the line is back the store works again
// without being opened anew.
TEST_P(PostgresOnly, DeadLineIsAnErrorWithinTheDeadlineAndTheStoreRecovers) {
  PQconninfoOption* options = PQconninfoParse(where_.c_str(), nullptr);
  ASSERT_TRUE(options);
  std::string host = "127.0.0.1", port = "5432", user, dbname;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (!o->val) continue;
    const std::string key = o->keyword;
    if (key == "host") host = o->val;
    if (key == "port") port = o->val;
    if (key == "user") user = o->val;
    if (key == "dbname") dbname = o->val;
  }
  PQconninfoFree(options);
  FreezingLine line(host, std::stoi(port));
  std::unique_ptr<Store> store = OpenStore("postgresql://" + user + "@127.0.0.1:" +
                                           std::to_string(line.port()) + "/" + dbname);
  const std::string id = store->Submit(MakeRun(1)).first.id;
  ASSERT_TRUE(store->Run(id));

  line.Freeze(true);
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"a read", [&] { store->Run(id); }},
      {"a claim", [&] { store->Claim("w", 60'000); }},
      {"a submission", [&] { store->Submit(MakeRun(2)); }},
  };
  for (const auto& [what, call] : calls) {
    const auto start = std::chrono::steady_clock::now();
    try {
      call();
      ADD_FAILURE() << what << " went through a dead line";
    } catch (const StoreError& e) {
      // The connection in hand does not answer, or a new one does not open.
      const std::string message = e.what();
      EXPECT_TRUE(message.find("did not answer within") != std::string::npos ||
                  message.find("cannot connect to the database") != std::string::npos)
          << what << ": " << message;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s on a dead line failed after %.1f s\n", what, seconds);
    EXPECT_LT(seconds, 70) << what << ": the deadline did not hold";
  }
  line.Freeze(false);
  std::optional<RunRecord> run = store->Run(id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, RunStatus::kQueued);
  // The claim on the dead line may have reached the database; the run is
  // taken once its lease runs out, or now.
  EXPECT_TRUE(store->Submit(MakeRun(3)).second);
}

}  // namespace
}  // namespace scores
