// The service's HTTP/1.1 server, on Boost.Beast and Asio (Boost 1.74,
// header-only). Beast rather than Debian 12's cpp-httplib 0.11.4: that
// version lacks the fixes of later CVEs about body limits and chunked
// requests, which Beast's parser enforces (header_limit, body_limit, also
// for chunked bodies).
//
// What a client can cost is bounded: a request's header at 8 KiB, its body
// at what Api::Admit allows (256 KiB for a run file), the whole request at
// a read timeout, each answer at a write timeout, an idle keep-alive
// connection at a few seconds, and the connections at a cap beyond which
// new ones are closed at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "server/api.h"
#include "server/metrics.h"

namespace scores {

struct ServerOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 8800;
  int threads = 2;
  int max_connections = 512;
  bool behind_proxy = false;  // a loopback peer's X-Forwarded-For names the client
  std::chrono::milliseconds request_timeout{10000};  // the whole request, header and body
  std::chrono::milliseconds write_timeout{10000};    // each answer
  std::chrono::milliseconds idle_timeout{5000};      // a kept-alive connection's wait for the next
  std::chrono::milliseconds grace{5000};             // in-flight requests at a SIGTERM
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
