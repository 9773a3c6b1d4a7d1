#include "server/service_options.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "server/submission.h"

#ifndef MELDRA_VERSION
#define MELDRA_VERSION "1.8"
#endif

namespace scores {

namespace {

using Command = ServiceOptions::Command;

// Which commands an option belongs to.
enum Use : unsigned {
  kServe = 1,
  kWorker = 2,
  kAdmin = 4,  // hide, unhide, backup
  kReverify = 8,
};

struct Option {
  const char* name;
  unsigned use;
};

constexpr Option kOptions[] = {
    {"--listen", kServe},
    {"--database", kServe | kWorker | kAdmin | kReverify},
    {"--data", kServe | kWorker | kReverify},
    {"--rate-limit", kServe},
    {"--queued-per-address", kServe},
    {"--connections-per-address", kServe},
    {"--workers", kServe | kWorker | kReverify},
    {"--lease-seconds", kServe | kWorker},
    {"--site", kServe},
    {"--behind-proxy", kServe},  // a flag, without a value
};

unsigned UseOf(Command c) {
  switch (c) {
    case Command::Serve: return kServe;
    case Command::Worker: return kWorker;
    case Command::Reverify: return kReverify;
    default: return kAdmin;
  }
}

bool ReadInt(const std::string& text, long min, long max, long& out) {
  if (text.empty() || text.size() > 9) return false;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < min || v > max) return false;
  out = v;
  return true;
}

std::string ReadListen(const std::string& value, ServiceOptions& out) {
  const std::string bad = "--listen takes HOST:PORT (such as 127.0.0.1:8800), not \"" + value + "\"";
  std::string host, port;
  if (!value.empty() && value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string::npos || close + 1 >= value.size() || value[close + 1] != ':')
      return bad;
    host = value.substr(1, close - 1);
    port = value.substr(close + 2);
  } else {
    const std::size_t colon = value.rfind(':');
    if (colon == std::string::npos || value.find(':') != colon) return bad;
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  long p;
  if (host.empty() || !ReadInt(port, 0, 65535, p)) return bad;
  out.host = host;
  out.port = static_cast<unsigned short>(p);
  return "";
}

std::string Apply(const std::string& name, const std::string& value, ServiceOptions& out) {
  long n;
  if (name == "--listen") return ReadListen(value, out);
  if (name == "--database") {
    if (value.empty()) return "--database takes a file or a postgresql:// address";
    out.database = value;
  } else if (name == "--data") {
    if (value.empty()) return "--data takes the folder of the game's images/ and media/";
    out.data = value;
  } else if (name == "--site") {
    if (value.empty()) return "--site takes the folder of the browser game";
    out.site = value;
  } else if (name == "--rate-limit") {
    if (!ReadInt(value, 0, 1000000, n))
      return "--rate-limit takes the submissions an address may make in a minute (0: no limit)";
    out.rate_limit = static_cast<int>(n);
  } else if (name == "--queued-per-address") {
    if (!ReadInt(value, 0, 1000000, n))
      return "--queued-per-address takes the runs of one address that may wait to be verified "
             "(0: no cap)";
    out.queued_per_address = static_cast<int>(n);
  } else if (name == "--connections-per-address") {
    if (!ReadInt(value, 0, kMaxConnections, n))
      return "--connections-per-address takes the connections one address may hold at once, 0 to " +
             std::to_string(kMaxConnections) + " (0: no cap by address)";
    out.connections_per_address = static_cast<int>(n);
  } else if (name == "--workers") {
    if (!ReadInt(value, 0, 256, n)) return "--workers takes a number of verifier processes, 0 to 256";
    out.workers = static_cast<int>(n);
  } else if (name == "--lease-seconds") {
    if (!ReadInt(value, 1, 3600, n))
      return "--lease-seconds takes the seconds a worker holds a run, 1 to 3600";
    out.lease_seconds = static_cast<int>(n);
  }
  return "";
}

}  // namespace

std::string ParseServiceCommandLine(const std::vector<std::string>& args, ServiceOptions& out) {
  out = ServiceOptions{};
  bool have_command = false;
  std::vector<std::string> given;  // the options given, checked against the command at the end
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      out.command = Command::Help;
      return "";
    }
    if (a == "--version") {
      out.command = Command::Version;
      return "";
    }
    if (a == "--behind-proxy") {
      out.behind_proxy = true;
      given.push_back(a);
      continue;
    }
    if (a == "--worker") {
      if (have_command) return "--worker is a command of its own";
      out.command = Command::Worker;
      have_command = true;
      continue;
    }
    if (a.starts_with("-") && a != "-") {
      const std::size_t eq = a.find('=');
      const std::string name = a.substr(0, eq);
      const Option* option = nullptr;
      for (const Option& o : kOptions)
        if (name == o.name) option = &o;
      if (!option) return "unknown option " + name;
      if (name == "--behind-proxy") return "--behind-proxy takes no value";
      std::string value;
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
      } else {
        if (i + 1 >= args.size()) return name + " needs a value";
        value = args[++i];
      }
      if (std::string error = Apply(name, value, out); !error.empty()) return error;
      given.push_back(name);
      continue;
    }
    words.push_back(a);
  }
  std::size_t w = 0;
  if (!have_command && w < words.size()) {
    const std::string& c = words[w++];
    if (c == "hide") out.command = Command::Hide;
    else if (c == "unhide") out.command = Command::Unhide;
    else if (c == "backup") out.command = Command::Backup;
    else if (c == "reverify") out.command = Command::Reverify;
    else return "unknown command \"" + c + "\": hide, unhide, backup or reverify";
  }
  if (out.command == Command::Hide || out.command == Command::Unhide) {
    if (w >= words.size()) return "hide and unhide take a run's id";
    out.argument = words[w++];
    if (!IsRunId(out.argument)) return "a run's id is 32 lower-case hex digits, not \"" + out.argument + "\"";
  } else if (out.command == Command::Backup) {
    if (w >= words.size()) return "backup takes the file to write";
    out.argument = words[w++];
  }
  if (w < words.size()) return "unexpected word \"" + words[w] + "\"";
  for (const std::string& name : given)
    for (const Option& o : kOptions)
      if (name == o.name && !(o.use & UseOf(out.command)))
        return name + " does not go with this command";
  if (out.command == Command::Worker && out.workers == 0)
    return "a worker needs at least one verifier process (--workers N)";
  return "";
}

std::string ServiceUsage(const std::string& default_data) {
  return "Usage: meldra-tarvok-scores [OPTION]...         serve the board and verify runs\n"
         "       meldra-tarvok-scores --worker [OPTION]...  verify queued runs only, no HTTP\n"
         "       meldra-tarvok-scores hide ID | unhide ID   take a run off the board, or back\n"
         "       meldra-tarvok-scores backup FILE           copy the database into FILE\n"
         "       meldra-tarvok-scores reverify              replay every stored run again\n"
         "\n"
         "  --listen HOST:PORT   where to serve (127.0.0.1:8800; port 0: any free one)\n"
         "  --database WHERE     a SQLite file or a postgresql:// address\n"
         "                       (" "$XDG_DATA_HOME/meldra-tarvok/scores.db)\n"
         "  --data DIR           the folder of the game's images/ and media/\n"
         "                       (" + default_data + ")\n"
         "  --rate-limit N       submissions, and sessions, an address may make in a\n"
         "                       minute (" + std::to_string(kRateLimitPerMinute) + "; 0: no limit)\n"
         "  --queued-per-address N  runs of one address that may wait to be verified;\n"
         "                       beyond them 429 (" + std::to_string(kQueuedPerAddress) + "; 0: no cap)\n"
         "  --connections-per-address N\n"
         "                       connections an address may hold at once (" +
         std::to_string(kMaxConnectionsPerAddress) + "; 0: no cap;\n"
         "                       of " + std::to_string(kMaxConnections) + " for everyone)\n"
         "  --workers N          verifier processes (2; 0: this process only serves)\n"
         "  --lease-seconds N    how long a worker holds a run without renewing it\n"
         "                       before another may take it (30)\n"
         "  --site DIR           serve the browser game from DIR at /\n"
         "  --behind-proxy       a request from this machine counts for the address\n"
         "                       its X-Forwarded-For names last (a TLS proxy's client)\n"
         "  --help, --version\n"
         "\n"
         "The service stops on SIGTERM or SIGINT. Exit codes: 0, 1 on a failure,\n"
         "2 for a wrong command line.\n";
}

std::string DefaultDatabase() {
  namespace fs = std::filesystem;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  fs::path base;
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home)
      throw std::runtime_error("neither XDG_DATA_HOME nor HOME is set: name a --database");
    base = fs::path(home) / ".local" / "share";
  }
  return (base / "meldra-tarvok" / "scores.db").string();
}

std::string ShownDatabase(const std::string& where) {
  const std::size_t scheme = where.find("://");
  if (scheme == std::string::npos) return where;
  std::string shown = where;
  // postgresql://user:PASSWORD@host/...
  const std::size_t at = shown.find('@', scheme);
  const std::size_t colon = shown.find(':', scheme + 3);
  if (at != std::string::npos && colon != std::string::npos && colon < at)
    shown = shown.substr(0, colon + 1) + "***" + shown.substr(at);
  // ...?password=PASSWORD&...
  for (std::size_t p = shown.find("password="); p != std::string::npos;
       p = shown.find("password=", p + 1)) {
    const std::size_t start = p + 9;
    const std::size_t end = shown.find('&', start);
    shown = shown.substr(0, start) + "***" + (end == std::string::npos ? "" : shown.substr(end));
  }
  return shown;
}

}  // namespace scores
