// Between store.cpp and the two implementations of scores::Store: how each
// is opened, the checks of what callers hand in that both make alike, and
// the reading of the names both store.
#pragma once

#include <memory>
#include <string>

#include "server/store.h"

namespace scores {

std::unique_ptr<Store> OpenSqliteStore(const std::string& path);
std::unique_ptr<Store> OpenPostgresStore(const std::string& address);

// Throw StoreError with a sentence naming what is wrong.
void CheckNewRun(const NewRun& run);
void CheckWorker(const std::string& worker);
void CheckLease(Millis lease_ms);

// A status, list or reason kind read from the database. Throws StoreError
// naming the value for one this version does not know.
RunStatus StatusFromDb(const std::string& name);
RunList ListFromDb(const std::string& name);
ReasonKind ReasonKindFromDb(const std::string& name);

}  // namespace scores
