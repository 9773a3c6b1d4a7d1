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
};

// The indexes of those columns: one place per game and version (the
// verified runs that hold their own place, by final state), and the queue
// by address for its turns and the cap of queued runs per address.
struct AddedIndex {
  const char* name;
  const char* create;  // the statement, without IF NOT EXISTS
};
inline constexpr AddedIndex kAddedIndexes[] = {
    {"runs_same_game",
     "CREATE UNIQUE INDEX runs_same_game ON runs (version, final_state) "
     "WHERE status = 'verified' AND same_as = '' AND final_state <> ''"},
    {"runs_queue_address",
     "CREATE INDEX runs_queue_address ON runs (status, address, submitted, seq)"},
};

}  // namespace scores
