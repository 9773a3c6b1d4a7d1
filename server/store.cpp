// What both stores share: the choice between them, the checks of a new
// run before it reaches the database, and the names read back from it.
#include "server/store.h"
#include "server/store_backends.h"

namespace scores {

std::unique_ptr<Store> OpenStore(const std::string& where) {
  if (where.starts_with("postgresql://") || where.starts_with("postgres://"))
    return OpenPostgresStore(where);
  if (where.empty()) throw StoreError("no database given: a file name or a postgresql:// address");
  return OpenSqliteStore(where);
}

void CheckNewRun(const NewRun& run) {
  bool hex = run.sha256.size() == 64;
  for (char c : run.sha256) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!hex) throw StoreError("a run's SHA-256 must be 64 lower-case hex digits");
  if (run.name.empty()) throw StoreError("a run needs a name");
}

namespace {

// A name the database holds, as its value: a name this version does not
// know was written by a newer one, and is not guessed at.
template <class E>
E Known(const std::string& name, const char* what) {
  if (const std::optional<E> value = Parse<E>(name)) return *value;
  throw StoreError("the database holds a run whose " + std::string(what) + " is \"" + name +
                   "\", which this version of the service does not know (a newer version "
                   "wrote it?)");
}

}  // namespace

RunStatus StatusFromDb(const std::string& name) { return Known<RunStatus>(name, "status"); }
RunList ListFromDb(const std::string& name) { return Known<RunList>(name, "list"); }
ReasonKind ReasonKindFromDb(const std::string& name) { return Known<ReasonKind>(name, "reason_kind"); }

void CheckWorker(const std::string& worker) {
  if (worker.empty()) throw StoreError("a worker needs a name to hold a lease");
}

void CheckLease(Millis lease_ms) {
  // A day is far longer than any replay; the bound keeps the lease's end
  // (now plus this) far from the 64-bit limit in both databases.
  if (lease_ms < 0 || lease_ms > 24LL * 3600 * 1000)
    throw StoreError("a lease lasts from 0 ms to a day, not " + std::to_string(lease_ms) + " ms");
}

}  // namespace scores
