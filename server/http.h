// The service's HTTP/1.1 server, on Boost.Beast and Asio (Boost 1.74,
// header-only). Beast rather than Debian 12's cpp-httplib 0.11.4: that
// version lacks the fixes of later CVEs about body limits and chunked
// requests, which Beast's parser enforces (header_limit, body_limit, also
// for chunked bodies).
//
// What a client can cost is bounded (the figures in server/limits.h): a
// request's header at 8 KiB and at a few seconds once its first byte came,
// its body at what Api::Admit allows (256 KiB for a run file, 1 KiB for
// anything else, also with a Content-Length), the whole request at a read
// timeout, each answer at a write timeout, an idle keep-alive connection at
// a few seconds, and the connections at a cap per address and a cap for
// everyone: at either an idle connection is closed to make room, or else
// the new one is closed at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "server/api.h"
#include "server/limits.h"
#include "server/metrics.h"

namespace scores {

struct ServerOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 8800;
  int threads = 2;
  int max_connections = kMaxConnections;
  // Behind a proxy (which is one address) the proxy's connections are not
  // capped by address: the proxy limits its clients.
  int max_connections_per_address = kMaxConnectionsPerAddress;
  bool behind_proxy = false;  // a loopback peer's X-Forwarded-For names the client
  std::chrono::milliseconds header_timeout = kHeaderTime;    // the header, from its first byte
  std::chrono::milliseconds request_timeout = kRequestTime;  // the whole request, header and body
  std::chrono::milliseconds write_timeout = kWriteTime;      // each answer
  std::chrono::milliseconds idle_timeout = kIdleTime;        // a kept-alive connection's wait for the next
  std::chrono::milliseconds grace = kGraceTime;              // in-flight requests at a SIGTERM
};

class HttpServer {
 public:
  // Binds and listens; throws std::runtime_error naming the address when it
  // cannot.
  HttpServer(Api& api, Metrics& metrics, ServerOptions options);
  ~HttpServer();

  // The port listened on (the one chosen by the system for port 0).
  unsigned short port() const;

  // Serves until SIGTERM or SIGINT (or Stop): then accepts no more,
  // lets the requests in flight finish for up to `grace`, and returns.
  void Run();
  // From any thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace scores
