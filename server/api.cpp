#include "server/api.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "server/board_page.h"
#include "server/log.h"
#include "server/submission.h"

namespace scores {

namespace {

// The answers keep their fields in the order written here.
using json = nlohmann::ordered_json;

constexpr Millis kSessionLife = kSessionLifeMs;
constexpr Millis kForgetEvery = 60 * 1000;

std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

enum class Route { None, Sessions, Runs, Run, RunFile, Board, Health, Metrics, Site, Index, BoardPage };

struct Target {
  std::string_view path, query;
};

Target Split(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

// Which answer a path asks for; `id` gets a run's id.
Route Match(std::string_view path, std::string& id) {
  if (path == "/api/sessions") return Route::Sessions;
  if (path == "/api/runs") return Route::Runs;
  if (path == "/api/board") return Route::Board;
  if (path == "/healthz") return Route::Health;
  if (path == "/metrics") return Route::Metrics;
  if (path == "/api/") return Route::Index;
  if (path == "/bestenliste") return Route::BoardPage;
  constexpr std::string_view kRuns = "/api/runs/";
  if (path.starts_with(kRuns)) {
    std::string_view rest = path.substr(kRuns.size());
    Route r = Route::Run;
    if (rest.ends_with("/file")) {
      rest.remove_suffix(5);
      r = Route::RunFile;
    }
    if (rest.empty() || rest.find('/') != std::string_view::npos) return Route::None;
    id = std::string(rest);
    return r;
  }
  return Route::None;
}

const char* Allowed(Route r) {
  switch (r) {
    case Route::Sessions:
    case Route::Runs:
      return "POST";
    default:
      return "GET, HEAD";
  }
}

bool MethodFits(Route r, http::verb method) {
  if (r == Route::Sessions || r == Route::Runs) return method == http::verb::post;
  return method == http::verb::get || method == http::verb::head;
}

// The API's own headers: JSON nobody caches, that no page frames or runs,
// and that the browser game may read from wherever it is served (nothing
// here depends on who asks: there are no cookies and no login).
void ApiHeaders(Response& res) {
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
  res.set(http::field::access_control_allow_origin, "*");
}

Response Json(http::status status, const json& body, unsigned version) {
  Response res{status, version};
  res.set(http::field::content_type, "application/json");
  ApiHeaders(res);
  res.body() = JsonText(body) + '\n';
  res.prepare_payload();
  return res;
}

std::string Hex(const unsigned char* bytes, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string Sha256(const std::string& data) {
  // Fetched once: EVP_sha256() has OpenSSL look the digest up in its
  // tables, under their lock, at every call.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!sha256 || EVP_Digest(data.data(), data.size(), md, &n, sha256, nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return Hex(md, n);
}

// A query of named values, each at most once; "" or the sentence saying
// what is wrong.
std::string ParseQuery(std::string_view query, const std::vector<std::string>& known,
                       std::map<std::string, std::string>& out) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    std::string key, value;
    if (!DecodeQueryPart(part.substr(0, eq), key) ||
        (eq != std::string_view::npos && !DecodeQueryPart(part.substr(eq + 1), value)))
      return "the query holds a bad %-escape";
    bool is_known = false;
    for (const std::string& k : known) is_known = is_known || k == key;
    if (!is_known) {
      std::string names;
      for (const std::string& k : known) names += (names.empty() ? "\"" : ", \"") + k + "\"";
      return "unknown parameter: only " + names + " are taken";
    }
    if (!out.emplace(key, value).second) return "the parameter \"" + key + "\" is given twice";
  }
  return "";
}

bool IsVersion(const std::string& v) {
  if (v.empty() || v.size() > 32) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          c == '.' || c == '-' || c == '_'))
      return false;
  return true;
}

// What a 503 says, here and at /healthz.
constexpr const char* kUnwritable =
    "the database cannot be written: nothing can be stored now, try again later";
constexpr const char* kNotAnswering = "the database is not answering: try again in a moment";
// How long /healthz keeps what it found: a probe a second at most, however
// often it is asked.
constexpr Millis kHealthKept = 1000;

Response TooMany(int retry_after, const char* what, unsigned version) {
  Response res = Api::Error(http::status::too_many_requests,
                            std::string("too many ") + what +
                                " from this address in a minute: try again in " +
                                std::to_string(retry_after) + " s",
                            version);
  res.set(http::field::retry_after, std::to_string(retry_after));
  return res;
}

// How long a client whose runs fill its place in the queue is asked to
// wait: a verifier takes a run every second or so, and the client's turn
// comes once every other address has had its own.
constexpr int kQueueFullRetrySeconds = 30;

// The runs the board shows, and how often the board in memory asks the
// store what other processes changed (the bound README.md states).
constexpr int kBoardSize = 100;
constexpr Millis kBoardRefreshMs = 1000;

std::string BoardJson(const std::vector<BoardEntry>& board) {
  json entries = json::array();
  for (const BoardEntry& e : board)
    entries.push_back(json{{"rank", e.rank},
                           {"id", e.id},
                           {"name", e.name},
                           {"score", e.score},
                           {"level", e.level},
                           {"game_ms", e.game_ms},
                           {"submitted", IsoTime(e.submitted)},
                           {"list", Name(e.list)}});
  return JsonText(json{{"entries", std::move(entries)}}) + "\n";
}

// A run verified as the same game as an earlier one is answered as a
// duplicate of it, not as a place of its own.
std::string ShownStatus(const RunRecord& run) {
  return run.same_as.empty() ? Name(run.status) : "duplicate";
}

// The board's page, built into the program, made into text once.
std::shared_ptr<const std::string> BoardPageText() {
  const std::span<const std::uint8_t> page = BoardPageHtml();
  return std::make_shared<const std::string>(page.begin(), page.end());
}

}  // namespace

Api::Api(Store& store, Metrics& metrics, std::function<void()> wake, ApiOptions options)
    : store_(store),
      metrics_(metrics),
      wake_(std::move(wake)),
      options_(std::move(options)),
      board_page_(BoardPageText()),
      submissions_(options_.rate_limit),
      sessions_(options_.rate_limit),
      boards_(store, BoardJson, kBoardSize, kBoardRefreshMs, [this](const std::string& error) {
        metrics_.CountBoardRefresh(error.empty());
        if (!error.empty()) LogJson({{"error", "database: the board's changes: " + error}});
      }) {}

Response Api::Error(http::status status, const std::string& message, unsigned version) {
  return Json(status, json{{"error", message}}, version);
}

Admission Api::Admit(const http::request_header<>& header, bool chunked,
                     std::optional<std::uint64_t> length, const std::string& remote) {
  const unsigned version = header.version();
  const Target target = Split(View(header.target()));
  std::string id;
  Route route = Match(target.path, id);
  if (route == Route::None && options_.site && !target.path.starts_with("/api/"))
    route = Route::Site;
  if (route == Route::None)
    return {Error(http::status::not_found, "no such page: the API is under /api/", version)};
  if (!MethodFits(route, header.method())) {
    Response res = Error(http::status::method_not_allowed,
                         std::string("this path takes ") + Allowed(route) + " only", version);
    res.set(http::field::allow, Allowed(route));
    return {std::move(res)};
  }
  if (route == Route::Sessions) {
    if (const int wait = sessions_.Take(remote, NowMillis()))
      return {TooMany(wait, "sessions", version)};
    return {std::nullopt, kMaxSmallBody};
  }
  if (route != Route::Runs) return {std::nullopt, kMaxSmallBody};

  // A submission: all that the header can tell is checked before the body
  // is read.
  if (header.find(http::field::content_encoding) != header.end())
    return {Error(http::status::unsupported_media_type,
                  "Content-Encoding is not taken: send the run file as it is", version)};
  if (!IsTextPlain(View(header[http::field::content_type])))
    return {Error(http::status::unsupported_media_type,
                  "a run file goes as Content-Type: text/plain", version)};
  if (!chunked && !length)
    return {Error(http::status::length_required,
                  "a run file needs a Content-Length (or chunked transfer)", version)};
  if (length && *length > kMaxRunBytes)
    return {Error(http::status::payload_too_large, RunTooLarge(), version)};
  SubmitQuery query;
  if (std::string error = ParseSubmitQuery(target.query, query); !error.empty())
    return {Error(http::status::bad_request, error, version)};
  if (const int wait = submissions_.Take(remote, NowMillis()))
    return {TooMany(wait, "submissions", version)};
  return {std::nullopt, kMaxRunBytes};
}

Response Api::Handle(const Request& request, const std::string& remote) {
  const Target target = Split(View(request.target()));
  std::string id;
  Route route = Match(target.path, id);
  if (route == Route::None && options_.site && !target.path.starts_with("/api/"))
    route = Route::Site;
  try {
    switch (route) {
      case Route::Sessions: return Session(request, remote);
      case Route::Runs: return Submit(request, remote);
      case Route::Run: return RunJson(request, id);
      case Route::RunFile: return RunFile(request, id);
      case Route::Board: return *Board(request, false);
      case Route::Health: return Health(request);
      case Route::Metrics: return MetricsText(request);
      case Route::Index:
        // The game's page asks here whether it is served beside the
        // service (on a static host the zip's api/index.html answers).
        return Json(http::status::ok,
                    json{{"service", "meldra-tarvok-scores"}, {"version", options_.version}},
                    request.version());
      case Route::BoardPage: return BoardPage(request);
      case Route::Site: return SiteFile(request);
      case Route::None: break;
    }
    return Error(http::status::not_found, "no such page: the API is under /api/",
                 request.version());
  } catch (const StoreUnwritable& e) {
    LogJson({{"error", std::string("database: ") + e.what()}});
    return Error(http::status::service_unavailable, kUnwritable, request.version());
  } catch (const StoreError& e) {
    LogJson({{"error", std::string("database: ") + e.what()}});
    return Error(http::status::service_unavailable, kNotAnswering, request.version());
  } catch (const std::exception& e) {
    LogJson({{"error", std::string("internal: ") + e.what()}});
    return Error(http::status::internal_server_error, "the service failed on this request",
                 request.version());
  }
}

bool Api::NeedsStore(const Request& request) const {
  const Target target = Split(View(request.target()));
  std::string id;
  switch (Match(target.path, id)) {
    case Route::Sessions:
    case Route::Runs:
    case Route::Run:
    case Route::RunFile:
    case Route::Board:
    case Route::Health:
    case Route::Metrics:
      return true;
    default:
      return false;
  }
}

Response Api::Busy(unsigned version) {
  Response res = Error(http::status::service_unavailable,
                       "the database is not answering in time: try again in a moment", version);
  res.set(http::field::retry_after, "2");
  return res;
}

// With several HTTP processes on one database each one's own count (in
// Admit, before the body is read) lets the limit through in every one of
// them: the database counts for all of them, here.
std::optional<Response> Api::SharedLimit(const char* kind, const std::string& remote, unsigned version) {
  if (options_.rate_limit <= 0) return std::nullopt;
  const std::optional<int> wait = store_.TakeRate(kind, RateKey(remote), options_.rate_limit);
  if (!wait || *wait == 0) return std::nullopt;
  return TooMany(*wait, std::string(kind) == "sessions" ? "sessions" : "submissions", version);
}

Response Api::Session(const Request& request, const std::string& remote) {
  if (std::optional<Response> refused = SharedLimit("sessions", remote, request.version()))
    return std::move(*refused);
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw std::runtime_error("no random bytes from OpenSSL");
  const std::string session = Hex(bytes, sizeof bytes);
  const Millis now = NowMillis();
  store_.AddSession(session, now, remote);
  Millis last = last_forget_.load();
  if (now - last >= kForgetEvery && last_forget_.compare_exchange_strong(last, now))
    store_.ForgetSessions(now - kSessionLife);
  return Json(http::status::ok, json{{"session", session}}, request.version());
}

Response Api::Submit(const Request& request, const std::string& remote) {
  const unsigned version = request.version();
  if (std::optional<Response> refused = SharedLimit("runs", remote, version)) return std::move(*refused);
  // The queue takes the addresses in turn, and holds only so many runs of
  // one: beyond that an address waits until its runs are verified. Asked
  // here, on a thread of the database's, not in Admit: a database that
  // does not answer must hold up no request that does not need it.
  if (options_.queued_per_address > 0) {
    const long long queued = store_.QueuedFrom(remote);
    if (queued >= options_.queued_per_address) {
      Response res = Error(http::status::too_many_requests,
                           std::to_string(queued) + " runs from this address wait to be verified (" +
                               std::to_string(options_.queued_per_address) +
                               " at most): try again in " +
                               std::to_string(kQueueFullRetrySeconds) + " s",
                           version);
      res.set(http::field::retry_after, std::to_string(kQueueFullRetrySeconds));
      return res;
    }
  }
  SubmitQuery query;
  if (std::string error = ParseSubmitQuery(Split(View(request.target())).query, query);
      !error.empty())
    return Error(http::status::bad_request, error, version);
  if (std::string error = CheckRunBody(request.body()); !error.empty()) {
    const auto status = request.body().size() > kMaxRunBytes ? http::status::payload_too_large
                                                             : http::status::bad_request;
    return Error(status, error, version);
  }
  NewRun run;
  run.submitted = NowMillis();
  if (!query.session.empty()) {
    const std::optional<Millis> started = store_.SessionStarted(query.session);
    if (!started || run.submitted - *started > kSessionLife)
      return Error(http::status::bad_request, "unknown session", version);
    run.session = query.session;
    run.session_started = *started;
  }
  run.sha256 = Sha256(request.body());
  run.body = request.body();
  run.name = query.name;
  run.address = remote;
  const auto [stored, is_new] = store_.Submit(run);
  if (is_new && wake_) wake_();
  json answer{{"id", stored.id}, {"status", ShownStatus(stored)}};
  if (!stored.same_as.empty()) answer["same_as"] = stored.same_as;
  return Json(is_new ? http::status::accepted : http::status::ok, answer, version);
}

// A hidden run is still answered by its id (the player who sent it may
// look it up); hiding takes it off the board only.
Response Api::RunJson(const Request& request, const std::string& id) {
  const std::optional<RunRecord> run = IsRunId(id) ? store_.Run(id) : std::nullopt;
  if (!run) return Error(http::status::not_found, "no run with this id", request.version());
  const bool placed = run->status == RunStatus::kVerified && run->same_as.empty();
  json answer{{"id", run->id},
              {"name", run->name},
              {"status", ShownStatus(*run)},
              {"reason", run->status == RunStatus::kRejected ? run->reason : ""},
              {"list", Name(placed ? run->list : RunList::kNone)},
              {"score", run->score},
              {"level", run->level},
              {"game_ms", run->game_ms},
              {"submitted", IsoTime(run->submitted)}};
  // The same game as a run verified before: that run holds the place.
  if (!run->same_as.empty()) {
    answer["same_as"] = run->same_as;
    answer["reason"] = "the same game as the run " + run->same_as +
                       ", verified before it: that run holds its place on the board";
  }
  return Json(http::status::ok, answer, request.version());
}

Response Api::RunFile(const Request& request, const std::string& id) {
  std::optional<std::string> file = IsRunId(id) ? store_.RunFile(id) : std::nullopt;
  if (!file) return Error(http::status::not_found, "no run with this id", request.version());
  Response res{http::status::ok, request.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  ApiHeaders(res);
  res.set(http::field::content_disposition, "inline; filename=\"" + id + ".txt\"");
  res.body() = std::move(*file);
  res.prepare_payload();
  return res;
}

std::optional<Response> Api::AtOnce(const Request& request, const std::string& remote) {
  if (!NeedsStore(request)) return Handle(request, remote);
  std::string id;
  if (Match(Split(View(request.target())).path, id) == Route::Board) return Board(request, true);
  return std::nullopt;
}

std::optional<Response> Api::Board(const Request& request, bool held_only) {
  std::map<std::string, std::string> query;
  if (std::string error = ParseQuery(Split(View(request.target())).query, {"list", "version"}, query);
      !error.empty())
    return Error(http::status::bad_request, error, request.version());
  const std::optional<RunList> list =
      query.count("list") ? Parse<RunList>(query["list"]) : RunList::kLive;
  if (!list || *list == RunList::kNone)
    return Error(http::status::bad_request, "the list is \"live\" or \"all\"", request.version());
  const bool live = *list == RunList::kLive;
  const std::string version = query.count("version") ? query["version"] : options_.version;
  if (!IsVersion(version))
    return Error(http::status::bad_request, "the version is a game version such as 1.8",
                 request.version());
  const std::shared_ptr<const std::string> body =
      held_only ? boards_.Held(live, version) : boards_.Answer(live, version);
  if (!body) return std::nullopt;
  Response res{http::status::ok, request.version()};
  res.set(http::field::content_type, "application/json");
  ApiHeaders(res);
  res.body().Share(body);
  res.prepare_payload();
  return res;
}

// 200 "ok" when the database answers and can be written, else 503 with
// what is wrong: a proxy or the service manager takes the service out of
// rotation, and the log says why. The read (a page's worth) is made each
// time; the write (one that is rolled back) at most once a second, however
// often asked.
Response Api::Health(const Request& request) {
  std::string problem;
  try {
    store_.Ping();
    const Millis now = NowMillis();
    std::unique_lock lock(health_mutex_);
    if (!health_checked_ || now - health_at_ < 0 || now - health_at_ >= kHealthKept) {
      lock.unlock();
      bool writable = true;
      try {
        store_.CheckWritable();
      } catch (const StoreUnwritable& e) {
        LogJson({{"error", std::string("database: ") + e.what()}});
        writable = false;
      }
      lock.lock();
      health_checked_ = true;
      health_at_ = now;
      health_writable_ = writable;
    }
    if (!health_writable_) problem = "the database cannot be written";
  } catch (const StoreError& e) {
    LogJson({{"error", std::string("database: ") + e.what()}});
    problem = "the database is not answering";
  }
  Response res{problem.empty() ? http::status::ok : http::status::service_unavailable,
               request.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = (problem.empty() ? std::string("ok") : problem) + "\n";
  res.prepare_payload();
  return res;
}

// The store's counts read the whole table. Every request gets a count
// begun after it came, and the requests that come while one is being made
// share the next: one count at a time, however many ask.
Counts Api::FreshCounts() {
  std::unique_lock lock(counts_mutex_);
  const unsigned long long wanted = counts_begun_ + 1;
  for (;;) {
    if (counts_done_ >= wanted) {
      if (counts_error_) std::rethrow_exception(counts_error_);
      return counts_;
    }
    if (!counting_) break;
    counts_cv_.wait(lock);
  }
  counting_ = true;
  const unsigned long long generation = ++counts_begun_;
  lock.unlock();
  Counts counts;
  std::exception_ptr error;
  try {
    counts = store_.Count();
  } catch (...) {
    error = std::current_exception();
  }
  lock.lock();
  counts_ = std::move(counts);
  counts_error_ = error;
  counts_done_ = generation;
  counting_ = false;
  counts_cv_.notify_all();
  if (error) std::rethrow_exception(error);
  return counts_;
}

Response Api::MetricsText(const Request& request) {
  Response res{http::status::ok, request.version()};
  res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  const Counts counts = FreshCounts();
  res.body() = metrics_.Prometheus(counts.by_status, counts.duplicates, counts.rejected_by_reason,
                                   counts.queue_depth);
  res.prepare_payload();
  return res;
}

// The board's page, built into the program; what it shows of the entries
// it puts in as text, and it loads nothing from elsewhere.
Response Api::BoardPage(const Request& request) {
  Response res{http::status::ok, request.version()};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::cache_control, "no-cache");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Content-Security-Policy",
          "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
          "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
  res.body().Share(board_page_);
  res.prepare_payload();
  return res;
}

Response Api::SiteFile(const Request& request) {
  const Site::File* file = options_.site->Find(Split(View(request.target())).path);
  if (!file) return Error(http::status::not_found, "no such file", request.version());
  Response res{http::status::ok, request.version()};
  res.set(http::field::content_type, file->type);
  res.set(http::field::cache_control, "no-cache");
  res.set("X-Content-Type-Options", "nosniff");
  res.body().Share(file->body);
  res.prepare_payload();
  return res;
}

}  // namespace scores
