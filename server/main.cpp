// meldra-tarvok-scores: the score service. It serves the board over HTTP
// and replays every submitted run in verifier processes of its own before
// ranking it (--worker: verifies only, for a site with many machines on one
// PostgreSQL); hide, unhide, backup and reverify are the commands of the
// server's machine.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "server/api.h"
#include "server/service_options.h"
#include "server/http.h"
#include "server/log.h"
#include "server/metrics.h"
#include "server/store.h"
#include "server/submission.h"
#include "server/verifier_process.h"
#include "server/verifiers.h"

namespace fs = std::filesystem;
using namespace scores;

namespace {

// Resolves the running executable through /proc, so the path holds whatever the working directory
// or PATH is. If the link can't be read, the error code selects argv[0] instead of an exception.
std::string ThisProgram(const char* argv0) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(argv0) : self.string();
}

// Host name and process id, as in "board1:4217", so two processes on one machine get different
// names. One byte of the zeroed buffer is held back from gethostname, which keeps a name cut at
// the end terminated.
std::string WorkerName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "unknown");
  return std::string(host) + ":" + std::to_string(getpid());
}

// Shared by Serve, Work and Reverify. It copies o.data as it stands, so main must have filled in
// the default folder first.
VerifierOptions PoolOptions(const ServiceOptions& o, const char* argv0) {
  VerifierOptions v;
  v.processes = o.workers;
  v.program = ThisProgram(argv0);
  v.data_dir = o.data;
  v.worker = WorkerName();
  // Seconds to milliseconds: a lease of 60 becomes 60000. The conversion to Millis comes before
  // the multiplication, so the product is computed in that type.
  v.lease_ms = Millis(o.lease_seconds) * 1000;
  return v;
}

int Serve(const ServiceOptions& o, Store& store, const char* argv0) {
  Metrics metrics;
  // The Api needs its wake callback before the pool exists, so the callback goes through this
  // pointer. While it is null, a wake does nothing. It is declared before the Api because the
  // callback holds a reference to it.
  std::atomic<Verifiers*> verifiers{nullptr};
  ApiOptions api_options;
  api_options.rate_limit = o.rate_limit;
  api_options.queued_per_address = o.queued_per_address;
  api_options.version = MELDRA_VERSION;
  if (!o.site.empty()) api_options.site.emplace(o.site);
  Api api(store, metrics, [&verifiers] {
    if (Verifiers* v = verifiers.load()) v->Wake();
  }, std::move(api_options));
  // Fields not set here keep the defaults of ServerOptions, such as the timeouts and the cap on
  // all connections.
  ServerOptions server_options;
  server_options.host = o.host;
  server_options.port = o.port;
  server_options.behind_proxy = o.behind_proxy;
  server_options.max_connections_per_address = o.connections_per_address;
  // Bound before the verifiers start, so that a taken port fails at once.
  HttpServer server(api, metrics, server_options);
  std::optional<Verifiers> pool;
  // With 0 workers this process only serves: the pointer stays null and no verifier starts here.
  if (o.workers > 0) {
    VerifierOptions pool_options = PoolOptions(o, argv0);
    pool.emplace(store, metrics, std::move(pool_options));
    verifiers = &*pool;
  }
  // An IPv6 address gets brackets so that its colons stay apart from the port's: "::1" is logged
  // as "[::1]:8800". The port comes from the server, since o.port may be 0.
  std::string shown_host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
  LogJson({{"listening", shown_host + ":" + std::to_string(server.port())},
           {"database", ShownDatabase(o.database)},
           {"workers", o.workers},
           {"version", MELDRA_VERSION}});
  server.Run();
  // Cleared before the pool is destroyed, so that a late callback finds null and not a dead
  // object.
  verifiers = nullptr;
  pool.reset();  // the verifier processes stop
  LogJson({{"stopped", "a signal asked the service to stop"}});
  return 0;
}

int Work(const ServiceOptions& o, Store& store, const char* argv0) {
  Metrics metrics;
  boost::asio::io_context ioc;
  // Registered before the pool starts: a signal that arrives during the start is queued and
  // completes the wait below at once.
  boost::asio::signal_set signals(ioc, SIGTERM, SIGINT);
  Verifiers pool(store, metrics, PoolOptions(o, argv0));
  LogJson({{"worker", WorkerName()},
           {"database", ShownDatabase(o.database)},
           {"workers", o.workers},
           {"version", MELDRA_VERSION}});
  // The handler is empty because the pending wait is what matters: it keeps run() from returning,
  // and once it completes the context has no work left. The pool is then destroyed as the function
  // returns.
  signals.async_wait([](const boost::system::error_code&, int) {});
  ioc.run();  // until SIGTERM or SIGINT
  LogJson({{"stopped", "a signal asked the worker to stop"}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--verifier") return VerifierMain(argc, argv);
  // A client that goes away while its answer is written is an error of
  // that write, not the end of the service.
  std::signal(SIGPIPE, SIG_IGN);
  // glibc hands the free top of a thread's heap back to the system once it
  // passes 128 KiB, and a heap that needs it again faults it back in page by
  // page; it raises that bound only after a block too large for the heap
  // was freed. SQLite's statement journal takes a 64 KiB block at each write
  // in a transaction and frees it at the statement's end: every submission
  // and verdict gave pages back and took them again, a quarter of the
  // service's CPU a run with SQLite. The bounds set here are those glibc
  // would reach by itself once a block of 1 MiB was freed (a run's largest
  // file stays in the heap too). The verifiers, programs of their own, keep
  // glibc's defaults.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 2 << 20);

  ServiceOptions o;
  std::string error;
  try {
    error = ParseServiceCommandLine(std::vector<std::string>(argv + 1, argv + argc), o);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    std::cerr << "meldra-tarvok-scores: " << error << "\n\n" << ServiceUsage(DefaultDataDir());
    return 2;
  }
  if (o.command == ServiceOptions::Command::Help) {
    std::cout << ServiceUsage(DefaultDataDir());
    return 0;
  }
  if (o.command == ServiceOptions::Command::Version) {
    std::cout << "meldra-tarvok-scores " MELDRA_VERSION "\n";
    return 0;
  }

  try {
    if (o.database.empty()) o.database = DefaultDatabase();
    if (!o.database.starts_with("postgres")) {
      const fs::path folder = fs::path(o.database).parent_path();
      if (!folder.empty()) fs::create_directories(folder);
    }
    const bool verifies = o.command == ServiceOptions::Command::Worker ||
                          o.command == ServiceOptions::Command::Reverify ||
                          (o.command == ServiceOptions::Command::Serve && o.workers > 0);
    if (verifies) {
      if (o.data.empty()) o.data = DefaultDataDir();
      if (!fs::is_directory(fs::path(o.data) / "images") ||
          !fs::is_directory(fs::path(o.data) / "media")) {
        std::cerr << "meldra-tarvok-scores: the game's data is not in " << o.data
                  << ": no images/ and media/ there (--data DIR)\n";
        return 1;
      }
    }
    std::unique_ptr<Store> store = OpenStore(o.database);
    switch (o.command) {
      case ServiceOptions::Command::Serve:
        return Serve(o, *store, argv[0]);
      case ServiceOptions::Command::Worker:
        return Work(o, *store, argv[0]);
      case ServiceOptions::Command::Hide:
      case ServiceOptions::Command::Unhide: {
        const bool hide = o.command == ServiceOptions::Command::Hide;
        if (!store->SetHidden(o.argument, hide)) {
          std::cerr << "meldra-tarvok-scores: no run with the id " << o.argument << "\n";
          return 1;
        }
        std::cout << "run " << o.argument << (hide ? " hidden from" : " shown again on")
                  << " the board\n";
        return 0;
      }
      case ServiceOptions::Command::Backup:
        store->Backup(o.argument);
        std::cout << "backed up " << ShownDatabase(o.database) << " into " << o.argument << "\n";
        return 0;
      case ServiceOptions::Command::Reverify:
        return Reverify(*store, PoolOptions(o, argv[0]), std::cout);
      default:
        return 2;
    }
  } catch (const StoreError& e) {
    std::cerr << "meldra-tarvok-scores: database " << ShownDatabase(o.database) << ": "
              << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "meldra-tarvok-scores: " << e.what() << "\n";
    return 1;
  }
}
