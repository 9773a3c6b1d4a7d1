// The service's answers: the JSON API over the store, /healthz, /metrics,
// the board's page (/bestenliste) and the browser game's files. The HTTP layer (http.h) hands each request
// here twice: once its header alone (Admit: most refusals are made before
// a byte of the body is read), then the whole request (Handle).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/beast/http.hpp>

#include "server/board_cache.h"
#include "server/metrics.h"
#include "server/rate_limit.h"
#include "server/site.h"
#include "server/store.h"
#include "server/text_body.h"

namespace scores {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<TextBody>;

struct ApiOptions {
  int rate_limit = 30;                // submissions per address and minute; sessions alike
  int queued_per_address = 20;        // runs of one address waiting to be verified; 0: no cap
  std::string version;                // the board's version when a request names none
  std::optional<Site> site;           // --site DIR
};

struct Admission {
  std::optional<Response> refusal;  // sent at once, the body left unread
  std::uint64_t body_limit = 0;     // else: the body may be this long
};

class Api {
 public:
  // `wake` is called after a new run has been stored (Verifiers::Wake).
  Api(Store& store, Metrics& metrics, std::function<void()> wake, ApiOptions options);

  // The request's header has come; `chunked` and `length` say how its body
  // comes (neither: it has none).
  Admission Admit(const http::request_header<>& header, bool chunked,
                  std::optional<std::uint64_t> length, const std::string& remote);
  // The whole request, once Admit let it in.
  Response Handle(const Request& request, const std::string& remote);
  // Whether Handle asks the store for `request`: the HTTP server answers
  // those on threads of their own (StoreWork), the others at once.
  bool NeedsStore(const Request& request) const;
  // The answer to `request` on the HTTP thread, where it needs no store:
  // every request NeedsStore says no to, and the board while its copy in
  // memory is current (so that it is answered while the database is out
  // of reach, as it was last seen). Nothing: the request needs the store.
  std::optional<Response> AtOnce(const Request& request, const std::string& remote);
  // The answer for such a request that found no thread free in time.
  static Response Busy(unsigned version);

  // {"error": message} with `status`, as every refusal is.
  static Response Error(http::status status, const std::string& message, unsigned version = 11);

 private:
  std::optional<Response> SharedLimit(const char* kind, const std::string& remote, unsigned version);
  Response Session(const Request& request, const std::string& remote);
  Response Submit(const Request& request, const std::string& remote);
  Response RunJson(const Request& request, const std::string& id);
  Response RunFile(const Request& request, const std::string& id);
  // `held_only`: from memory or not at all (nothing when the board is not
  // held there as it is now).
  std::optional<Response> Board(const Request& request, bool held_only);
  Response Health(const Request& request);
  Response MetricsText(const Request& request);
  Response SiteFile(const Request& request);
  Response BoardPage(const Request& request);

  Store& store_;
  Metrics& metrics_;
  std::function<void()> wake_;
  ApiOptions options_;
  // The board's page, built into the program, as every answer shares it.
  const std::shared_ptr<const std::string> board_page_;
  RateLimiter submissions_;
  RateLimiter sessions_;
  std::atomic<Millis> last_forget_{0};
  // What /healthz's write found, and when.
  std::mutex health_mutex_;
  bool health_checked_ = false;
  bool health_writable_ = true;
  Millis health_at_ = 0;
  // /metrics' counts (FreshCounts): the last one made, which of them it
  // was, how many were begun, and whether one is being made.
  Counts FreshCounts();
  std::mutex counts_mutex_;
  std::condition_variable counts_cv_;
  Counts counts_;
  std::exception_ptr counts_error_;
  unsigned long long counts_done_ = 0;
  unsigned long long counts_begun_ = 0;
  bool counting_ = false;
  // The board's answers, kept in memory and following the store.
  BoardCache boards_;
};

}  // namespace scores
