// Between store.cpp and the two implementations of scores::Store: how each
// is opened, and the checks of what callers hand in that both make alike.
#pragma once

#include <memory>
#include <string>

#include "server/store.h"

namespace scores {

std::unique_ptr<Store> OpenSqliteStore(const std::string& path);
std::unique_ptr<Store> OpenPostgresStore(const std::string& address);

// Throw StoreError with a sentence naming what is wrong.
void CheckNewRun(const NewRun& run);
void CheckVerdict(const Verdict& v);
void CheckWorker(const std::string& worker);
void CheckLease(Millis lease_ms);

}  // namespace scores
