// The command line of meldra-tarvok-scores: the server (the default), the
// worker (--worker), and the commands of the server's machine.
#pragma once

#include <string>
#include <vector>

#include "server/limits.h"

namespace scores {

struct ServiceOptions {
  enum class Command { Serve, Worker, Hide, Unhide, Backup, Reverify, Help, Version };
  Command command = Command::Serve;
  std::string argument;  // hide/unhide: the run's id; backup: the file

  std::string host = "127.0.0.1";
  unsigned short port = 8800;
  std::string database;  // empty: DefaultDatabase()
  std::string data;      // empty: DefaultDataDir()
  std::string site;      // empty: no browser game served
  int rate_limit = kRateLimitPerMinute;  // 0: no limit
  int queued_per_address = kQueuedPerAddress;  // runs of one address waiting in the queue; 0: no cap
  int connections_per_address = kMaxConnectionsPerAddress;  // 0: no cap by address
  bool behind_proxy = false;
  int workers = 2;
  int lease_seconds = 30;  // a claimed run's lease, renewed while it is verified
};

// Reads the words after the program's name; "" when they are good, else
// the sentence saying what is wrong.
std::string ParseServiceCommandLine(const std::vector<std::string>& args, ServiceOptions& out);

// The command line's help, naming the data folder taken without --data.
std::string ServiceUsage(const std::string& default_data);

// $XDG_DATA_HOME/meldra-tarvok/scores.db, or ~/.local/share/... without it.
// Throws std::runtime_error when neither that nor $HOME is set.
std::string DefaultDatabase();

// The folder of the game's data without --data, as this build of the
// program names it (default_data.cpp): the repository's when it runs from
// its build, the package's copy when installed from it.
std::string DefaultDataDir();

// The database as the log may show it: a PostgreSQL address without its
// password.
std::string ShownDatabase(const std::string& where);

}  // namespace scores
