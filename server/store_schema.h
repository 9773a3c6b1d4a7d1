// What later versions added to the first schema, the same in both stores:
// a database made before them is brought up to them when it is opened,
// each added only where it is missing (store_sqlite.cpp asks SQLite's
// table info, store_postgres.cpp the information schema); a new database
// gets them the same way after its CREATE TABLE. A further column of runs
// goes here and into both stores' CREATE TABLE; a further index here. What
// serves only one store is listed beside its CREATE TABLE, added the same
// way (kSqliteIndexes, kPostgresColumns and kPostgresIndexes).
#pragma once

namespace scores {

// Columns of runs: the name, and the definition that both SQL dialects
// take alike.
struct AddedColumn {
  const char* name;
  const char* definition;
};
inline constexpr AddedColumn kAddedColumns[] = {
    {"final_state", "final_state TEXT NOT NULL DEFAULT ''"},
    {"same_as", "same_as TEXT NOT NULL DEFAULT ''"},
    // The queue's round a run waits in (MELDRA_QUEUE_TURN); 0 for a run queued
    // before there were rounds.
    {"turn", "turn INTEGER NOT NULL DEFAULT 0"},
};

// The indexes of those columns: one place per game and version (the
// verified runs that hold their own place, by final state); and the queue
// by address, for a new run's round and the cap of queued runs per
// address. The queue in its claims' order is each store's own.
struct AddedIndex {
  const char* name;
  const char* create;  // the statement, without IF NOT EXISTS
};
inline constexpr AddedIndex kAddedIndexes[] = {
    {"runs_same_game",
     "CREATE UNIQUE INDEX runs_same_game ON runs (version, final_state) "
     "WHERE status = 'verified' AND same_as = '' AND final_state <> ''"},
    {"runs_queue_address_turn",
     "CREATE INDEX runs_queue_address_turn ON runs (status, address, turn)"},
};

// Indexes of earlier versions that nothing reads any more: dropped where
// they are, so that no write keeps them up.
// (runs_queue, the queue by time alone, went with the queue's rounds.)
inline constexpr const char* kDroppedIndexes[] = {"runs_queue_address", "runs_queue_lease", "runs_queue"};

// A new run's round in the queue, in both dialects (?8 / $8: its address).
// Claims take the earliest round first, and in a round the oldest run: an
// address's first queued run joins the earliest round still queued (the
// one being verified), each further one the round after its address's
// last. So every address has a run verified in turn, however many it
// queued, and a run of an address with nothing queued waits only for the
// runs of the round being verified; an address's further runs take what
// the others leave. A run's round never changes: a claim is one look at
// an index, where numbering each address's queued runs at every claim
// read the whole queue.
#define MELDRA_QUEUE_TURN(address)                                                        \
  "coalesce((SELECT q.turn + 1 FROM runs q WHERE q.status = 'queued' AND q.address = " address \
  " ORDER BY q.turn DESC LIMIT 1), "                                                      \
  "(SELECT q.turn FROM runs q WHERE q.status = 'queued' ORDER BY q.turn LIMIT 1), 0)"

}  // namespace scores
