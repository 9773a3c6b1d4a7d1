#include "server/http.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "server/log.h"
#include "server/store_work.h"
#include "server/submission.h"

namespace scores {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using tcp_executor = beast::tcp_stream::executor_type;

constexpr std::size_t kBufferLimit = 2 * kMaxHeaderBytes;  // above the header limit
// The threads that answer requests which ask the database (as many as the
// PostgreSQL store's connections), how many such requests may wait for
// one, and for how long before they are answered 503.
constexpr int kStoreThreads = 8;
constexpr std::size_t kStoreWaiting = 512;
constexpr std::chrono::milliseconds kStoreWait{2000};

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

std::string AddressText(const net::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

class Connection;

// What the connections share: the API, the limits, and the list of them
// that a stop walks through. The members a connection touches in its
// destructor come before the io_contexts, whose destruction may destroy the
// last connections.
struct Core {
  Core(Api& api, Metrics& metrics, ServerOptions options)
      : api(api), metrics(metrics), options(std::move(options)) {}

  Api& api;
  Metrics& metrics;
  const ServerOptions options;

  std::mutex mutex;
  std::condition_variable changed;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live;
  std::unordered_map<std::string, int> per_address;  // the live ones by peer
  bool stop_begun = false;
  std::atomic<bool> stopping{false};

  // One io_context for each thread, run by that thread alone, and each
  // connection on one of them in turn: a request is read, answered and
  // written on the one thread, with no other woken for each step of it.
  // A connection's handlers run on its context's one thread, so they need
  // no strand. (One context run by all the threads cost half as much CPU
  // again a board read: each step went through the shared queue and woke
  // another thread.)
  std::vector<std::unique_ptr<net::io_context>> contexts = MakeContexts(options.threads);
  std::atomic<std::size_t> next_context{0};
  net::io_context& ioc = *contexts[0];
  // The acceptor, the signals and the stop take turns on a strand of their own.
  net::strand<net::io_context::executor_type> accept_strand{net::make_strand(ioc)};
  tcp::acceptor acceptor{accept_strand};
  net::signal_set signals{accept_strand, SIGTERM, SIGINT};
  net::steady_timer accept_retry{accept_strand};

  // The requests that ask the database, on threads of their own; last, so
  // that it is gone (its threads joined) before anything it may touch.
  StoreWork store_work{kStoreThreads, kStoreWaiting, kStoreWait};

  static std::vector<std::unique_ptr<net::io_context>> MakeContexts(int threads) {
    std::vector<std::unique_ptr<net::io_context>> made;
    for (int i = 0; i < std::max(1, threads); ++i) made.push_back(std::make_unique<net::io_context>(1));
    return made;
  }
  net::io_context& NextContext() { return *contexts[next_context++ % contexts.size()]; }

  void Accept();
  void Admit(tcp::socket socket, const std::string& peer);
  std::shared_ptr<Connection> MakeRoom(const std::string* peer);
  bool CappedByAddress(const std::string& peer) const;
  void BeginStop();
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Core& core, tcp::socket socket, std::string remote)
      : core_(core), stream_(std::move(socket)), peer_(std::move(remote)), remote_(peer_) {
    // For Send's writes at once, which must never wait for the client.
    error_code ec;
    stream_.socket().non_blocking(true, ec);
    writes_at_once_ = !ec;
  }

  ~Connection() {
    std::lock_guard lock(core_.mutex);
    core_.live.erase(this);
    if (auto it = core_.per_address.find(peer_); it != core_.per_address.end() && --it->second <= 0)
      core_.per_address.erase(it);
    core_.changed.notify_all();
  }

  // Counted among the live ones (by Core::Admit, under the mutex).
  void Start() {
    // The first request has the whole read timeout from the connection on.
    stream_.expires_after(core_.options.request_timeout);
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadNext(); });
  }

  // At a stop, or chosen to make room at a cap: a connection waiting for
  // its next request is closed; one in the middle of a request is answered
  // first (and then closed). One whose request has come but is not read
  // yet is not idle either: its bytes wait in the socket, or, read already,
  // their completion waits in the queue before this call; so it is looked
  // at once more from behind that completion before it is closed.
  void CloseIfIdle() {
    if (!idle_ || BytesWaiting()) return Spare();
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_ && !self->BytesWaiting()) self->Close();
      else self->Spare();
    });
  }

  const std::string& peer() const { return peer_; }
  // Waiting for a request of which no byte came: the first one (`kept`
  // false), or the next one of a kept-alive connection.
  bool idle() const { return idle_; }
  bool kept() const { return kept_; }
  // Chosen to be closed to make room for a new connection: not chosen twice.
  bool Doom() { return !doomed_.exchange(true); }
  // Not closed after all (a request began meanwhile): it may be chosen again later.
  void Spare() { doomed_ = false; }

  tcp_executor executor() { return stream_.get_executor(); }

 private:
  void ReadNext() {
    if (core_.stopping) return Close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser_->body_limit(kMaxRunBytes);  // Api::Admit lowers it once the path is known
    method_.clear();
    path_.clear();
    remote_ = peer_;
    if (buffer_.size() > 0) {  // the next request came along with the last one
      started_ = Clock::now();
      stream_.expires_after(HeaderTime());
      // A turn of the io_context between two such requests: answered one
      // after another in one call, a buffer of pipelined requests would
      // nest a call for each.
      return net::post(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
    }
    idle_ = true;
    if (!first_) stream_.expires_after(core_.options.idle_timeout);
    // As much as the buffer has room for already, 4 KiB at least: a kept
    // connection whose last request was a run's file reads the next one in
    // a read or two, and one that waits idle holds no more than before.
    const std::size_t room = std::min<std::size_t>(
        std::max<std::size_t>(4096, buffer_.capacity() - buffer_.size()),
        buffer_.max_size() - buffer_.size());
    stream_.async_read_some(buffer_.prepare(room),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->OnFirstBytes(ec, n);
                            });
  }

  void OnFirstBytes(error_code ec, std::size_t n) {
    idle_ = false;
    if (ec) return Close();  // gone, idle too long, or stopped
    buffer_.commit(n);
    started_ = Clock::now();
    // Once a request has begun its header comes at once: one that dribbles
    // in a byte at a time holds a connection for nothing.
    stream_.expires_after(HeaderTime());
    ReadHeader();
  }

  std::chrono::milliseconds HeaderTime() const {
    return std::min(core_.options.header_timeout, core_.options.request_timeout);
  }

  void ReadHeader() {
    // A header that came whole with the bytes read (nearly every one) is
    // parsed here: Beast's read would hand over its outcome through another
    // turn of the io_context. The parser's errors are the same either way.
    error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec != http::error::need_more) return OnHeader(ec);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(error_code ec) {
    first_ = false;
    kept_ = true;
    method_ = std::string(View(parser_->get().method_string()));
    path_ = std::string(View(parser_->get().target()));
    if (const std::size_t q = path_.find('?'); q != std::string::npos) path_.resize(q);
    if (ec) return Failed(ec, "the request's header");
    const auto& header = parser_->get();
    remote_ = ClientAddress(header);
    const beast::string_view te = header[http::field::transfer_encoding];
    if (!te.empty() && !beast::iequals(te, "chunked"))
      return Send(Api::Error(http::status::not_implemented,
                             "only the chunked transfer coding is taken", header.version()),
                  true, true);
    std::optional<std::uint64_t> length;
    if (parser_->content_length()) length = *parser_->content_length();
    Admission admission = core_.api.Admit(header, parser_->chunked(), length, remote_);
    if (admission.refusal) {
      // Without a body to skip the connection may serve the next request.
      const bool body = parser_->chunked() || parser_->content_length().value_or(0) > 0;
      return Send(std::move(*admission.refusal), body || !header.keep_alive() || core_.stopping,
                  body);
    }
    // Beast holds a Content-Length to the body limit as the header is
    // read, which is before Admit lowered it from a run's size: held here,
    // before a 100 Continue asks for the body.
    if (length && *length > admission.body_limit)
      return Send(Api::Error(http::status::payload_too_large,
                             path_ == "/api/runs" ? RunTooLarge() : BodyTooLarge(),
                             header.version()),
                  true, true);
    parser_->body_limit(admission.body_limit);
    // Room for the body it names, within the buffer's bound: Beast reads as
    // much as the buffer has room for, and a run's file came 4 KiB a read.
    if (length)
      buffer_.reserve(std::min<std::size_t>(buffer_.max_size(), buffer_.size() + *length));
    // The body has what is left of the request's time.
    stream_.expires_at(started_ + core_.options.request_timeout);
    if (beast::iequals(header[http::field::expect], "100-continue") &&
        header.version() >= 11) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                              [self = shared_from_this()](error_code ec, std::size_t) {
                                if (ec) return self->Close();
                                self->ReadBody();
                              });
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return OnBody({});  // a request without a body
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       self->OnBody(ec);
                     });
  }

  void OnBody(error_code ec) {
    if (ec) return Failed(ec, "the request's body");
    auto request = std::make_shared<Request>(parser_->release());
    if (std::optional<Response> response = core_.api.AtOnce(*request, remote_))
      return Send(std::move(*response), !request->keep_alive() || core_.stopping, false);
    // Answered on a thread of StoreWork, and sent from this connection's
    // strand again.
    auto self = shared_from_this();
    const bool posted = core_.store_work.Post([self, request, remote = remote_](bool late) {
      auto response = std::make_shared<Response>(late ? Api::Busy(request->version())
                                                       : self->core_.api.Handle(*request, remote));
      net::post(self->stream_.get_executor(), [self, request, response] {
        self->Send(std::move(*response), !request->keep_alive() || self->core_.stopping, false);
      });
    });
    if (!posted) Send(Api::Busy(request->version()), !request->keep_alive() || core_.stopping, false);
  }

  // Whom a request counts for: the connection's peer, or behind a proxy
  // on this machine (--behind-proxy) the address the proxy put last into
  // X-Forwarded-For; one that is not an address is not believed.
  std::string ClientAddress(const http::request_header<>& header) const {
    if (!core_.options.behind_proxy || !IsLoopback(peer_)) return peer_;
    std::string_view forwarded = View(header["X-Forwarded-For"]);
    if (const std::size_t comma = forwarded.rfind(','); comma != std::string_view::npos)
      forwarded.remove_prefix(comma + 1);
    while (!forwarded.empty() && (forwarded.front() == ' ' || forwarded.front() == '\t'))
      forwarded.remove_prefix(1);
    while (!forwarded.empty() && (forwarded.back() == ' ' || forwarded.back() == '\t'))
      forwarded.remove_suffix(1);
    error_code ec;
    const net::ip::address client = net::ip::make_address(std::string(forwarded), ec);
    return ec ? peer_ : AddressText(client);
  }

  static bool IsLoopback(const std::string& address) {
    error_code ec;
    const net::ip::address a = net::ip::make_address(address, ec);
    return !ec && a.is_loopback();
  }

  // A request that could not be read whole.
  void Failed(error_code ec, const char* what) {
    const unsigned version = parser_->get().version() ? parser_->get().version() : 11;
    if (ec == http::error::header_limit)
      return Send(Api::Error(http::status::request_header_fields_too_large,
                             HeaderTooLarge(), version),
                  true, true);
    if (ec == http::error::body_limit)
      return Send(Api::Error(http::status::payload_too_large,
                             path_ == "/api/runs" ? RunTooLarge() : BodyTooLarge(),
                             version),
                  true, true);
    if (ec == beast::error::timeout) {
      // tcp_stream has closed the socket: there is no one left to answer.
      Log(408, 0, std::string(what) + " did not arrive in time");
      core_.metrics.CountRequest(408);
      return Close();
    }
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return Send(Api::Error(http::status::bad_request,
                             "malformed request: " + ec.message(), version),
                  true, true);
    if (ec == http::error::partial_message) Log(400, 0, std::string(what) + " was cut off");
    Close();  // gone, reset, or stopped
  }

  // Sends `res`; `close`: the connection ends after it, `unread`: with the
  // rest of the request still unread (which is then read and dropped for a
  // moment, so that the client sees the answer rather than a reset).
  void Send(Response res, bool close, bool unread) {
    idle_ = false;
    response_ = std::move(res);
    response_.keep_alive(!close);
    body_bytes_ = response_.body().size();
    if (method_ == "HEAD") response_.body().clear();  // Content-Length stays the GET's
    serializer_.emplace(response_);
    // Written at once as far as the socket takes it (all of nearly every
    // answer): what is left, if anything, goes out asynchronously, within
    // the write timeout. An answer written whole arms no timer and takes no
    // turn of the io_context for its outcome.
    error_code ec = net::error::would_block;
    if (writes_at_once_) http::write(stream_.socket(), *serializer_, ec);
    if (ec != net::error::would_block && ec != net::error::try_again) return OnWritten(ec, close, unread);
    // A large file (the browser game's program) gets a second more for
    // every 64 KiB, so that a slow line still gets it.
    stream_.expires_after(core_.options.write_timeout +
                          std::chrono::seconds(response_.body().size() / (64 * 1024)));
    http::async_write(stream_, *serializer_,
                      [self = shared_from_this(), close, unread](error_code ec, std::size_t) {
                        self->OnWritten(ec, close, unread);
                      });
  }

  void OnWritten(error_code ec, bool close, bool unread) {
    const int status = response_.result_int();
    core_.metrics.CountRequest(status);
    Log(status, method_ == "HEAD" ? 0 : body_bytes_, ec ? "the answer was not taken: " + ec.message() : "");
    serializer_.reset();
    response_ = {};
    if (ec) return Close();
    if (!close) return ReadNext();
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!unread) return Close();
    stream_.expires_after(kDrainTime);
    Drain();
  }

  void Drain() {
    stream_.async_read_some(net::buffer(drain_), [self = shared_from_this()](error_code ec,
                                                                             std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kDrainLimit) return self->Close();
      self->Drain();
    });
  }

  // Bytes of a request the client sent that this end has not read.
  bool BytesWaiting() {
    error_code ec;
    const std::size_t n = stream_.socket().available(ec);
    return !ec && n > 0;
  }

  void Close() {
    idle_ = false;
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  void Log(int status, std::size_t bytes, const std::string& note) {
    const double ms =
        std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
    nlohmann::ordered_json line = {{"remote", remote_},       {"method", method_},
                                   {"path", path_},           {"status", status},
                                   {"bytes", bytes},          {"ms", std::round(ms * 100) / 100}};
    if (!note.empty()) line["note"] = note;
    LogJson(line);
  }

  Core& core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kBufferLimit};
  std::optional<http::request_parser<http::string_body>> parser_;
  Response response_;
  std::optional<http::response_serializer<TextBody>> serializer_;  // of response_
  std::size_t body_bytes_ = 0;
  bool writes_at_once_ = false;  // the socket is non-blocking for Send
  const std::string peer_;  // the connection's own address
  std::string remote_;      // the current request's client (ClientAddress)
  std::string method_, path_;
  Clock::time_point started_ = Clock::now();
  bool first_ = true;
  // Read by the acceptor's strand, written by the connection's own thread.
  // Idle from the first: one accepted that its thread has not begun yet
  // has read nothing either, and may be closed to make room.
  std::atomic<bool> idle_{true};
  std::atomic<bool> kept_{false};
  std::atomic<bool> doomed_{false};
  std::array<char, 4096> drain_;
  std::size_t drained_ = 0;
};

void Core::Accept() {
  acceptor.async_accept(NextContext().get_executor(), [this](error_code ec, tcp::socket socket) {
    if (stopping || ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of file descriptors, most likely: a moment's pause rather than
      // a loop that spins.
      LogJson({{"error", "accepting a connection: " + ec.message()}});
      accept_retry.expires_after(std::chrono::milliseconds(100));
      accept_retry.async_wait([this](error_code e) {
        if (!e) Accept();
      });
      return;
    }
    error_code e;
    const tcp::endpoint peer = socket.remote_endpoint(e);
    if (!e) Admit(std::move(socket), AddressText(peer.address()));
    Accept();
  });
}

bool Core::CappedByAddress(const std::string& peer) const {
  if (options.max_connections_per_address <= 0) return false;
  if (options.behind_proxy) {
    error_code ec;
    const net::ip::address a = net::ip::make_address(peer, ec);
    if (!ec && a.is_loopback()) return false;  // the proxy, which caps its clients itself
  }
  return true;
}

// A connection beyond a cap: an idle one to close to make room (of this
// peer when `peer` is given, else a kept-alive one of anyone), or none.
// Called under the mutex; the caller lets go of it only after the mutex,
// which the connection's destructor takes.
std::shared_ptr<Connection> Core::MakeRoom(const std::string* peer) {
  for (auto& [raw, weak] : live) {
    if (peer ? raw->peer() != *peer : !raw->kept()) continue;
    if (!raw->idle()) continue;
    if (std::shared_ptr<Connection> c = weak.lock(); c && c->Doom()) return c;
  }
  return nullptr;
}

void Core::Admit(tcp::socket socket, const std::string& peer) {
  error_code e;
  std::shared_ptr<Connection> connection;
  std::vector<std::shared_ptr<Connection>> closing;
  {
    std::lock_guard lock(mutex);
    bool room = true;
    if (CappedByAddress(peer)) {
      const auto it = per_address.find(peer);
      if (it != per_address.end() && it->second >= options.max_connections_per_address) {
        if (auto c = MakeRoom(&peer)) closing.push_back(std::move(c));
        else room = false;
      }
    }
    if (room && live.size() >= static_cast<std::size_t>(options.max_connections)) {
      if (auto c = MakeRoom(nullptr)) closing.push_back(std::move(c));
      else room = false;
    }
    if (room) {
      socket.set_option(tcp::no_delay(true), e);
      connection = std::make_shared<Connection>(*this, std::move(socket), peer);
      live.emplace(connection.get(), connection);
      ++per_address[peer];
    }
  }
  for (auto& c : closing) net::post(c->executor(), [c] { c->CloseIfIdle(); });
  closing.clear();
  if (connection) connection->Start();
  else socket.close(e);  // full: closed at once, costing nothing
}

void Core::BeginStop() {
  if (stopping.exchange(true)) return;
  error_code ignored;
  acceptor.close(ignored);
  signals.cancel(ignored);
  accept_retry.cancel();
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex);
    stop_begun = true;
    for (auto& [raw, weak] : live)
      if (auto c = weak.lock()) connections.push_back(std::move(c));
    changed.notify_all();
  }
  for (auto& c : connections)
    net::post(c->executor(), [c] { c->CloseIfIdle(); });
}

}  // namespace

struct HttpServer::Impl {
  std::unique_ptr<Core> core;
};

HttpServer::HttpServer(Api& api, Metrics& metrics, ServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->core = std::make_unique<Core>(api, metrics, std::move(options));
  Core& core = *impl_->core;
  const std::string where = core.options.host + ":" + std::to_string(core.options.port);
  error_code ec;
  net::ip::address address = net::ip::make_address(core.options.host, ec);
  if (ec) {
    // A host name ("localhost"): its first address.
    tcp::resolver resolver(core.ioc);
    const auto found = resolver.resolve(core.options.host, std::to_string(core.options.port), ec);
    if (ec || found.empty())
      throw std::runtime_error("cannot listen on " + where + ": no such address");
    address = found.begin()->endpoint().address();
  }
  const tcp::endpoint endpoint(address, core.options.port);
  core.acceptor.open(endpoint.protocol(), ec);
  if (!ec) core.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) core.acceptor.bind(endpoint, ec);
  if (!ec) core.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen on " + where + ": " + ec.message());
}

HttpServer::~HttpServer() = default;

unsigned short HttpServer::port() const {
  error_code ec;
  return impl_->core->acceptor.local_endpoint(ec).port();
}

void HttpServer::Run() {
  Core& core = *impl_->core;
  core.signals.async_wait([&core](error_code ec, int) {
    if (!ec) core.BeginStop();
  });
  core.Accept();
  std::vector<std::thread> threads;
  for (const auto& context : core.contexts)
    threads.emplace_back([&context = *context] {
      // A context with no connection yet waits for one until the stop.
      const auto idle = net::make_work_guard(context);
      for (;;) {
        try {
          context.run();
          return;
        } catch (const std::exception& e) {
          // A handler that threw (out of memory): that connection is lost,
          // the service goes on.
          LogJson({{"error", std::string("serving: ") + e.what()}});
        }
      }
    });
  {
    std::unique_lock lock(core.mutex);
    core.changed.wait(lock, [&core] { return core.stop_begun; });
    core.changed.wait_for(lock, core.options.grace, [&core] { return core.live.empty(); });
  }
  for (const auto& context : core.contexts) context->stop();
  for (std::thread& t : threads) t.join();
}

void HttpServer::Stop() {
  Core& core = *impl_->core;
  net::post(core.accept_strand, [&core] { core.BeginStop(); });
}

}  // namespace scores
